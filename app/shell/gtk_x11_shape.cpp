#include "shell/gtk_x11_shape.hpp"

#include <gdk/gdkx.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quorvane::shell::gtk_ops {

namespace {
Display* x_display_of(GdkWindow* window) {
  return GDK_IS_X11_DISPLAY(gdk_window_get_display(window)) ? GDK_DISPLAY_XDISPLAY(gdk_window_get_display(window))
                                                            : nullptr;
}
}  // namespace

bool x11_display(GtkWidget* widget) { return GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget)); }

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

bool x11_show_only(GtkWidget* window, int width, int height) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  Display* x = gdk != nullptr ? x_display_of(gdk) : nullptr;
  if (x == nullptr) return false;
  const int scale = gdk_window_get_scale_factor(gdk);
  XRectangle kept{0, 0, static_cast<unsigned short>(std::max(0, width * scale)),
                  static_cast<unsigned short>(std::max(0, height * scale))};
  XShapeCombineRectangles(x, GDK_WINDOW_XID(gdk), ShapeBounding, 0, 0, &kept, 1, ShapeSet, Unsorted);
  XFlush(x);
  return true;
}

bool drew_whole_view(GtkWidget* view, cairo_t* cr) {
  const int width = gtk_widget_get_allocated_width(view), height = gtk_widget_get_allocated_height(view);
  if (width <= 0 || height <= 0) return false;
  // A window the window system is resizing is drawn again at its new size.
  GdkWindow* top = gtk_widget_get_window(gtk_widget_get_toplevel(view));
  if (top != nullptr && (gdk_window_get_width(top) != width || gdk_window_get_height(top) != height)) return false;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
  if (x1 > 0 || y1 > 0 || x2 < width || y2 < height) return false;
  double left = 0, top_y = 0, right = width, bottom = height;
  cairo_user_to_device(cr, &left, &top_y);
  cairo_user_to_device(cr, &right, &bottom);
  const cairo_rectangle_int_t area{int(std::floor(left)), int(std::floor(top_y)), int(std::ceil(right - left)),
                                   int(std::ceil(bottom - top_y))};
  cairo_surface_t* target = cairo_get_target(cr);
  if (cairo_surface_get_content(target) != CAIRO_CONTENT_COLOR_ALPHA) return true;
  cairo_surface_flush(target);
  cairo_surface_t* image = cairo_surface_map_to_image(target, &area);
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS || cairo_image_surface_get_format(image) != CAIRO_FORMAT_ARGB32) {
    cairo_surface_unmap_image(target, image);
    return true;
  }
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image), rows = cairo_image_surface_get_height(image),
            columns = cairo_image_surface_get_width(image);
  bool drawn = false;
  for (int y = 0; y < rows && !drawn; y += 2) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(y) * stride);
    for (int x = 0; x < columns; x += 2) {
      if ((row[x] >> 24) != 0) {
        drawn = true;
        break;
      }
    }
  }
  cairo_surface_unmap_image(target, image);
  return drawn;
}

}  // namespace quorvane::shell::gtk_ops
