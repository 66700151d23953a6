#include "shell/gtk_x11_shape.hpp"

#include <gdk/gdkx.h>
#include <X11/extensions/shape.h>

namespace quorvane::shell::gtk_ops {

namespace {
Display* x_display_of(GdkWindow* window) {
  return GDK_IS_X11_DISPLAY(gdk_window_get_display(window)) ? GDK_DISPLAY_XDISPLAY(gdk_window_get_display(window))
                                                            : nullptr;
}
}  // namespace

bool x11_hide_contents(GtkWidget* window) {
  if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(window))) return false;
  gtk_widget_realize(window);
  GdkWindow* gdk = gtk_widget_get_window(window);
  Display* x = gdk != nullptr ? x_display_of(gdk) : nullptr;
  if (x == nullptr) return false;
  const ::Window xid = GDK_WINDOW_XID(gdk);
  XShapeCombineRectangles(x, xid, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  // Where the window is exposed when its shape comes back, the server paints no background of
  // its own (black, for a see-through window without a compositing manager) before GTK draws.
  XSetWindowBackgroundPixmap(x, xid, None);
  return true;
}

void x11_show_contents(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  Display* x = gdk != nullptr ? x_display_of(gdk) : nullptr;
  if (x == nullptr) return;
  XShapeCombineMask(x, GDK_WINDOW_XID(gdk), ShapeBounding, 0, 0, None, ShapeSet);
  XFlush(x);
}

}  // namespace quorvane::shell::gtk_ops
