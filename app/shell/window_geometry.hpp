#pragma once
// What the shell tells about screens and windows for placing small floating windows: monitors
// (physical pixels, with their scale factor), window positions, the window events a placement
// reacts to, and the window-manager settings an overlay window asks for.
#include <cstdint>
#include <functional>
#include <optional>

namespace quorvane::shell {

// One monitor, in physical pixels of the global screen space (origin at the top left of the
// primary monitor, y downwards). The work area leaves out panels and docks.
struct Monitor {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::int32_t work_x = 0, work_y = 0;
  std::uint32_t work_width = 0, work_height = 0;
  double scale = 1.0;
  bool operator==(const Monitor&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// A point in points (logical units) of the global screen space.
struct LogicalPoint {
  double x = 0, y = 0;
};

// How the window manager should treat a window.
enum class WindowKind {
  Normal,
  Utility,       // a floating tool window: kept above, never in the task list
  Notification,  // a sheet over the screen, never focused; X11: unmanaged by the window manager
};

// Settings applied to a built window, each on the main thread; a window that is gone is skipped.
enum class NativeSetting {
  OverlayLevel,        // above ordinary windows
  AllWorkspaces,       // on every workspace, out of the task list and pager
  ExcludeFromCapture,  // left out of screen capture (X11 has no way to do it: a no-op there)
  NonActivatingPanel,  // showing it does not activate the application
  KeyAndFront,         // given the keyboard focus and raised
};

// Events the window system reports for one window.
struct WindowEvent {
  enum class Kind { CloseRequested, Resized, FocusLost };
  Kind kind = Kind::Resized;
  std::uint32_t width = 0, height = 0;  // Resized: the new inner size, physical
};
// Returns true to refuse a requested close; the answer is ignored for other events.
using WindowEventHandler = std::function<bool(const WindowEvent&)>;

}  // namespace quorvane::shell
