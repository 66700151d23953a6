#pragma once
// Keeps a recorded X11 window's picture whole without a compositing manager. The grab reads the
// window itself (x11grab's window_id), and the X server keeps no picture of what another window
// covers: those parts come back black. Redirected off-screen (XComposite, automatic mode, so the
// server still paints it on screen as before), the window draws into a pixmap of its own, and
// reading the window reads that pixmap, covered or not.
//
// The redirection lasts as long as the object (its own connection holds it: the server ends it
// when the connection closes, also when the process dies).
#include <cstdint>
#include <memory>

#include "runtime/result.hpp"

namespace quorvane::capture {

class WindowRedirect {
 public:
  // Fails when the server has no Composite extension or the window is gone.
  static Result<std::unique_ptr<WindowRedirect>> start(std::uint32_t window);
  ~WindowRedirect();
  WindowRedirect(const WindowRedirect&) = delete;
  WindowRedirect& operator=(const WindowRedirect&) = delete;

  struct Connection;

 private:
  WindowRedirect() = default;
  std::unique_ptr<Connection> connection_;
  std::uint32_t window_ = 0;
};

}  // namespace quorvane::capture
