#include "capture/window_redirect.hpp"

#include <fmt/format.h>

#include "capture/x11_sources.hpp"

// Xlib's macros (Status, None, ...) clash with names above: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>

namespace quorvane::capture {

// Its own connection: the server undoes the redirection when it closes, so a crash cannot leave
// the window redirected. Opened, used and closed under the shared connection's lock.
struct WindowRedirect::Connection {
  ::Display* display = nullptr;
  ~Connection() {
    if (!display) return;
    const std::lock_guard lock(x11_connection_lock());
    XCloseDisplay(display);
  }
};

namespace {
bool window_alive(::Display* d, Window w) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(d, w, &attributes) != 0;
}
}  // namespace

Result<std::unique_ptr<WindowRedirect>> WindowRedirect::start(std::uint32_t window) {
  auto connection = std::make_unique<Connection>();
  const std::lock_guard lock(x11_connection_lock());
  connection->display = XOpenDisplay(x11_display_name().c_str());
  if (!connection->display) return fail(fmt::format("cannot open X display {}", x11_display_name()));
  ::Display* d = connection->display;
  int event_base = 0, error_base = 0, major = 0, minor = 2;
  if (!XCompositeQueryExtension(d, &event_base, &error_base) || !XCompositeQueryVersion(d, &major, &minor) ||
      (major == 0 && minor < 2)) {
    return fail("the X server has no Composite extension");
  }
  if (!window_alive(d, window)) return fail(fmt::format("window {} is gone", window));
  XCompositeRedirectWindow(d, window, CompositeRedirectAutomatic);
  XSync(d, False);
  std::unique_ptr<WindowRedirect> out(new WindowRedirect());
  out->connection_ = std::move(connection);
  out->window_ = window;
  return out;
}

WindowRedirect::~WindowRedirect() {
  const std::lock_guard lock(x11_connection_lock());
  if (connection_ && connection_->display && window_alive(connection_->display, window_)) {
    XCompositeUnredirectWindow(connection_->display, window_, CompositeRedirectAutomatic);
    XSync(connection_->display, False);
  }
}

}  // namespace quorvane::capture
