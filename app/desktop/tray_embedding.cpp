#include "desktop/tray_embedding.hpp"

#include <gdk/gdkx.h>

#include <string>

namespace quorvane::desktop {

namespace {

Window tray_manager(Display* x, GdkScreen* screen) {
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(GDK_SCREEN_XNUMBER(screen));
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False));
}

// Embedded: reparented out of the root window into the tray's, with the XEmbed info every
// embeddable window carries (a window manager's frame reparents ordinary windows too).
bool embedded_and_shown(Display* x, Window window, Atom xembed_info) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, window, xembed_info, 0, 2, False, AnyPropertyType, &type, &format, &items, &after, &data) !=
      Success) {
    return false;
  }
  if (data != nullptr) XFree(data);
  if (type == None) return false;
  Window root = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(x, window, &root, &parent, &children, &count) == 0) return false;
  if (children != nullptr) XFree(children);
  if (parent == root || parent == None) return false;
  XWindowAttributes attributes;
  // Viewable: mapped, and so is every window above it (a hidden tray shows nothing).
  return XGetWindowAttributes(x, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

}  // namespace

bool xembed_tray_manager_running() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  return tray_manager(GDK_DISPLAY_XDISPLAY(display), gdk_display_get_default_screen(display)) != None;
}

bool xembed_icon_shown() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  GdkScreen* screen = gdk_display_get_default_screen(display);
  if (tray_manager(x, screen) == None) return false;
  const Atom xembed_info = XInternAtom(x, "_XEMBED_INFO", False);
  // The tray's windows belong to another program and may go at any moment.
  gdk_x11_display_error_trap_push(display);
  bool shown = false;
  GList* toplevels = gdk_screen_get_toplevel_windows(screen);
  for (GList* at = toplevels; at != nullptr && !shown; at = at->next) {
    shown = embedded_and_shown(x, GDK_WINDOW_XID(GDK_WINDOW(at->data)), xembed_info);
  }
  g_list_free(toplevels);
  gdk_x11_display_error_trap_pop_ignored(display);
  return shown;
}

}  // namespace quorvane::desktop
