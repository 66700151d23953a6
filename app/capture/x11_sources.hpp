#pragma once
// What the X server shows: its monitors (XRandR) and its top-level application windows (the
// window manager's client list, or the root's children where no window manager runs). Calls from
// any thread are safe: they take turns on one connection to $DISPLAY that stays open.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "runtime/result.hpp"

struct _XDisplay;

namespace quorvane::capture {

// The process's one connection for queries, held by this thread while the object lives; display()
// is null when the server cannot be reached. It is opened once and kept: Xlib keeps a process-wide
// record per extension of every connection, rewritten when a connection opens or closes, and
// connections opened and closed on several threads at once corrupted those records.
class X11Connection {
 public:
  X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;
  _XDisplay* display() const { return display_; }

 private:
  std::unique_lock<std::mutex> lock_;
  _XDisplay* display_ = nullptr;
};

// The lock X11Connection holds. Code that needs a connection of its own (one whose closing undoes
// what it did, as a redirected window's) opens, uses and closes it under this lock.
std::mutex& x11_connection_lock();

struct Display {
  std::uint32_t id = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool primary = false;
  // The size in the output's own pixels where that is not the size above (a scaled Wayland
  // output, whose size above is in the layout's pixels); 0 otherwise.
  std::uint32_t pixel_width = 0, pixel_height = 0;
};

// A top-level window as the server describes it, before any filtering.
struct RawWindow {
  std::uint32_t id = 0;
  std::string title;
  std::string app_name;   // WM_CLASS class, e.g. "Firefox"
  std::string bundle_id;  // WM_CLASS instance, e.g. "firefox"
  std::optional<pid_t> pid;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool viewable = true;
  bool normal_layer = true;  // not a dock, desktop, menu or other decoration
};

struct WindowEntry {
  std::uint32_t window_id = 0;
  std::string title;
  std::string app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::int32_t> owner_pid;
  std::uint32_t width = 0, height = 0;
};

// The displays, the primary one first; an error when the server cannot be reached.
Result<std::vector<Display>> list_x11_displays();
// Every top-level window, in stacking order.
Result<std::vector<RawWindow>> list_x11_windows();
// One window by id, with its geometry in root coordinates.
Result<std::optional<RawWindow>> find_x11_window(std::uint32_t id);

// The windows a person can pick: viewable, in the normal layer, not ours, at least 50 x 50, with
// a title that is not blank; sorted by lower-cased app name, then lower-cased title.
std::vector<WindowEntry> pickable_windows(const std::vector<RawWindow>& windows, pid_t own_pid);

// The X display the recorders grab from ($DISPLAY, ":0" when unset).
std::string x11_display_name();
// $DISPLAY is set and names a reachable XWayland server (a Wayland compositor's X server, which
// shows only the X windows, not the Wayland ones).
bool x_display_is_xwayland();

}  // namespace quorvane::capture
