#include "capture/x11_sources.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "runtime/text.hpp"

namespace quorvane::capture {

namespace {

// Xlib's default error handler exits the process; a window that vanishes mid-query must not.
int ignore_x_error(::Display*, XErrorEvent*) { return 0; }

// The kept connection and the $DISPLAY it was opened for: a new one is opened when that changes.
struct KeptConnection {
  ::Display* display = nullptr;
  std::string name;
};

KeptConnection& kept() {
  static KeptConnection connection;  // never closed: it lives as long as the process
  return connection;
}

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};

// A property as raw items, or empty when missing.
template <class T>
std::vector<T> property_items(::Display* d, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1 << 20, False, type, &actual, &format, &count, &after, &data) != Success ||
      !data) {
    return {};
  }
  std::unique_ptr<unsigned char, XFreeDeleter> held(data);
  std::vector<T> out;
  if (format == 32) {
    // Xlib hands 32-bit items back as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < count; ++i) out.push_back(static_cast<T>(items[i]));
  } else if (format == 8) {
    for (unsigned long i = 0; i < count; ++i) out.push_back(static_cast<T>(data[i]));
  }
  return out;
}

std::string window_title(::Display* d, Window w) {
  auto utf8 = property_items<unsigned char>(d, w, XInternAtom(d, "_NET_WM_NAME", False),
                                            XInternAtom(d, "UTF8_STRING", False));
  std::string title(utf8.begin(), utf8.end());
  if (!title.empty() && is_valid_utf8(title)) return title;
  auto plain = property_items<unsigned char>(d, w, XA_WM_NAME, AnyPropertyType);
  title.assign(plain.begin(), plain.end());
  return is_valid_utf8(title) ? title : std::string();
}

bool normal_layer(::Display* d, Window w) {
  const Atom type_atom = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom normal = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NORMAL", False);
  const Atom dialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  auto types = property_items<Atom>(d, w, type_atom, XA_ATOM);
  if (types.empty()) return true;
  return std::ranges::any_of(types, [&](Atom t) { return t == normal || t == dialog; });
}

std::optional<RawWindow> describe(::Display* d, Window w) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(d, w, &attributes)) return std::nullopt;
  RawWindow out;
  out.id = static_cast<std::uint32_t>(w);
  out.title = window_title(d, w);
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint)) {
    if (hint.res_class) out.app_name = hint.res_class;
    if (hint.res_name) out.bundle_id = hint.res_name;
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  auto pids = property_items<long>(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL);
  if (!pids.empty()) out.pid = static_cast<pid_t>(pids.front());
  int root_x = 0, root_y = 0;
  Window child = None;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &root_x, &root_y, &child);
  out.x = root_x;
  out.y = root_y;
  out.width = static_cast<std::uint32_t>(std::max(attributes.width, 0));
  out.height = static_cast<std::uint32_t>(std::max(attributes.height, 0));
  out.viewable = attributes.map_state == IsViewable;
  out.normal_layer = !attributes.override_redirect && normal_layer(d, w);
  return out;
}

std::vector<Window> top_level_windows(::Display* d) {
  const Window root = DefaultRootWindow(d);
  for (const char* list : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
    auto ids = property_items<Window>(d, root, XInternAtom(d, list, False), XA_WINDOW);
    if (!ids.empty()) return ids;
  }
  // No window manager: the root's children are the top-level windows.
  Window root_out = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(d, root, &root_out, &parent, &children, &count) && children) {
    out.assign(children, children + count);
    XFree(children);
  }
  return out;
}

}  // namespace

std::mutex& x11_connection_lock() {
  static std::mutex lock;
  return lock;
}

X11Connection::X11Connection() : lock_(x11_connection_lock()) {
  static const bool handler_set = [] {
    XSetErrorHandler(ignore_x_error);
    return true;
  }();
  (void)handler_set;
  const char* env = std::getenv("DISPLAY");
  const std::string name = env ? env : "";
  KeptConnection& connection = kept();
  if (connection.display && connection.name != name) {
    XCloseDisplay(connection.display);
    connection.display = nullptr;
  }
  if (!connection.display) {
    connection.display = XOpenDisplay(nullptr);
    connection.name = name;
  }
  display_ = connection.display;
}

std::string x11_display_name() {
  const char* name = std::getenv("DISPLAY");
  return name && *name ? name : ":0";
}

bool x_display_is_xwayland() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  const X11Connection connection;
  if (!connection.display()) return false;
  // XWayland's server, and only it, offers the extension named after it.
  int opcode = 0, event_base = 0, error_base = 0;
  return XQueryExtension(connection.display(), "XWAYLAND", &opcode, &event_base, &error_base) != 0;
}

Result<std::vector<Display>> list_x11_displays() {
  const X11Connection connection;
  ::Display* d = connection.display();
  if (!d) return fail(fmt::format("cannot open X display {}", x11_display_name()));
  std::vector<Display> out;
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(d, &event_base, &error_base)) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
    for (int i = 0; monitors && i < count; ++i) {
      const auto& m = monitors[i];
      out.push_back({static_cast<std::uint32_t>(m.name), m.x, m.y, static_cast<std::uint32_t>(std::max(m.width, 0)),
                     static_cast<std::uint32_t>(std::max(m.height, 0)), m.primary != 0});
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  if (out.empty()) {
    // No RandR: the whole screen is one display.
    const int screen = DefaultScreen(d);
    out.push_back({static_cast<std::uint32_t>(screen + 1), 0, 0, static_cast<std::uint32_t>(DisplayWidth(d, screen)),
                   static_cast<std::uint32_t>(DisplayHeight(d, screen)), true});
  }
  std::ranges::stable_partition(out, [](const Display& display) { return display.primary; });
  for (std::size_t i = 0; i < out.size(); ++i) out[i].primary = i == 0;
  return out;
}

Result<std::vector<RawWindow>> list_x11_windows() {
  const X11Connection connection;
  ::Display* d = connection.display();
  if (!d) return fail(fmt::format("cannot open X display {}", x11_display_name()));
  std::vector<RawWindow> out;
  for (Window w : top_level_windows(d)) {
    if (auto window = describe(d, w)) out.push_back(std::move(*window));
  }
  return out;
}

Result<std::optional<RawWindow>> find_x11_window(std::uint32_t id) {
  const X11Connection connection;
  ::Display* d = connection.display();
  if (!d) return fail(fmt::format("cannot open X display {}", x11_display_name()));
  for (Window w : top_level_windows(d)) {
    if (static_cast<std::uint32_t>(w) == id) return describe(d, w);
  }
  return std::optional<RawWindow>{};
}

std::vector<WindowEntry> pickable_windows(const std::vector<RawWindow>& windows, pid_t own_pid) {
  std::vector<WindowEntry> out;
  for (const RawWindow& w : windows) {
    const std::string title(trim_ascii(w.title));
    if (!w.viewable || !w.normal_layer || title.empty() || w.width < 50 || w.height < 50) continue;
    if (w.pid && *w.pid == own_pid) continue;
    WindowEntry entry;
    entry.window_id = w.id;
    entry.title = title;
    entry.app_name = w.app_name.empty() ? "Unknown" : w.app_name;
    if (!w.bundle_id.empty()) entry.bundle_id = w.bundle_id;
    if (w.pid) entry.owner_pid = *w.pid;
    entry.width = w.width;
    entry.height = w.height;
    out.push_back(std::move(entry));
  }
  std::ranges::stable_sort(out, [](const WindowEntry& a, const WindowEntry& b) {
    const std::string la = ascii_lower(a.app_name), lb = ascii_lower(b.app_name);
    if (la != lb) return la < lb;
    return ascii_lower(a.title) < ascii_lower(b.title);
  });
  return out;
}

}  // namespace quorvane::capture
