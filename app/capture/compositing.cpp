#include "capture/compositing.hpp"

#include <string>

#include "capture/capture_source.hpp"
#include "capture/x11_sources.hpp"

// Xlib's macros (Status, None, ...) clash with names above: it comes last.
#include <X11/Xlib.h>

namespace quorvane::capture {

bool screen_composited() {
  if (capture_is_synthetic()) return true;
  const X11Connection connection;
  ::Display* display = connection.display();
  if (display == nullptr) return true;
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  const Atom selection = XInternAtom(display, name.c_str(), False);
  return XGetSelectionOwner(display, selection) != 0;
}

}  // namespace quorvane::capture
