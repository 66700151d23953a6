#pragma once
// The record shortcut through the desktop portal's GlobalShortcuts interface, for Wayland, which
// lets no program grab keys itself: a session is created, the shortcut bound (the desktop may ask
// the person to confirm or choose the keys), and each Activated signal of the session is a press.
//
// The calls answer through Request objects' Response signals, handled on the main context of the
// thread that binds (the GTK main loop in the application), as are the presses.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/result.hpp"

namespace quorvane::desktop {

// The GlobalShortcuts interface's version on the session bus, 0 when no portal offers it.
std::uint32_t portal_shortcuts_version();

class PortalShortcut {
 public:
  // Starts the binding; fails at once when no portal offers global shortcuts. Later failures (a
  // refusal, a portal error) are logged. `on_press` runs on the binding thread's main context.
  static Result<std::unique_ptr<PortalShortcut>> bind(std::function<void()> on_press);
  ~PortalShortcut();
  PortalShortcut(const PortalShortcut&) = delete;
  PortalShortcut& operator=(const PortalShortcut&) = delete;

  // The portal bound the shortcut (its BindShortcuts answered with success).
  bool bound() const;

  struct State;

 private:
  PortalShortcut() = default;
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::desktop
