#pragma once
// The app's windows as the X server has them: found by title among the window manager's clients
// (or, for unmanaged ones, the root's children), their place on the screen and their size, as a
// user sees them and not as the toolkit believes them to be.
#include <optional>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace quorvane::testing {

struct ScreenBox {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
  bool operator==(const ScreenBox&) const = default;
  std::string text() const {
    return "(" + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(width) + "x" +
           std::to_string(height) + (viewable ? "" : " hidden") + ")";
  }
};

class XWindows {
 public:
  XWindows() : display_(XOpenDisplay(nullptr)) {
    // A window may go between finding it and reading it: that is no reason to end the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XWindows() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  // The first mapped window titled `title` (a hidden one when none is mapped), or none.
  std::optional<ScreenBox> find(const std::string& title) {
    if (display_ == nullptr) return std::nullopt;
    std::optional<ScreenBox> hidden;
    for (Window w : candidates()) {
      if (name_of(w) != title) continue;
      auto geometry = geometry_of(w);
      if (!geometry) continue;
      if (geometry->viewable) return geometry;
      if (!hidden) hidden = geometry;
    }
    return hidden;
  }

  // Every window titled `title`, mapped or not (the popover and the library window share one).
  std::vector<ScreenBox> find_all(const std::string& title) {
    std::vector<ScreenBox> out;
    if (display_ == nullptr) return out;
    for (Window w : candidates()) {
      if (name_of(w) != title) continue;
      if (auto geometry = geometry_of(w)) out.push_back(*geometry);
    }
    return out;
  }

  // The work area the window manager publishes for the first desktop.
  std::optional<ScreenBox> work_area() {
    if (display_ == nullptr) return std::nullopt;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom atom = XInternAtom(display_, "_NET_WORKAREA", False);
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), atom, 0, 4, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) != Success ||
        data == nullptr || count < 4) {
      if (data) XFree(data);
      return std::nullopt;
    }
    const long* v = reinterpret_cast<const long*>(data);
    ScreenBox area{int(v[0]), int(v[1]), int(v[2]), int(v[3]), true};
    XFree(data);
    return area;
  }

 private:
  // Managed clients first, then every window below the root (unmanaged ones and clients alike).
  std::vector<Window> candidates() {
    std::vector<Window> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom list = XInternAtom(display_, "_NET_CLIENT_LIST", False);
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), list, 0, 1024, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
      const Window* windows = reinterpret_cast<const Window*>(data);
      out.assign(windows, windows + count);
      XFree(data);
    }
    walk(DefaultRootWindow(display_), 0, out);
    return out;
  }
  void walk(Window w, int depth, std::vector<Window>& out) {
    if (depth > 2) return;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display_, w, &root, &parent, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) {
      out.push_back(children[i]);
      walk(children[i], depth + 1, out);
    }
    if (children) XFree(children);
  }
  // WM_NAME, or the UTF-8 _NET_WM_NAME where WM_NAME is not Latin-1 text (a browser's windows).
  std::string name_of(Window w) {
    char* name = nullptr;
    std::string out;
    if (XFetchName(display_, w, &name) && name != nullptr) out = name;
    if (name) XFree(name);
    if (!out.empty()) return out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(display_, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      if (format == 8) out.assign(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
    return out;
  }
  std::optional<ScreenBox> geometry_of(Window w) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, w, &attributes)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return ScreenBox{x, y, attributes.width, attributes.height, attributes.map_state == IsViewable};
  }

  Display* display_ = nullptr;
};

}  // namespace quorvane::testing
