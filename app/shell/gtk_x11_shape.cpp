/*
 * Empties, cuts or restores the visible area of a window through the X Shape extension, and reads
 * back the pixels a web view left in GTK's cairo buffer. The shape functions work on the
 * toplevel's X window, while the drawing functions take the view and the context it has just drawn
 * into. One of these looks for pixels with alpha, after turning away partial draws, to tell
 * whether a page has appeared; another looks for pixels without it and fills the gaps from the X
 * server's own copy. Nothing is stored between calls.
 */
#include "shell/gtk_x11_shape.hpp"

#include <gdk/gdkx.h>
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quorvane::shell::gtk_ops {

namespace {
// Null on any other GDK back end, so callers must test the result before they use GDK_WINDOW_XID,
// which holds only for X11 windows.
Display* x_display_of(GdkWindow* window) {
  return GDK_IS_X11_DISPLAY(gdk_window_get_display(window)) ? GDK_DISPLAY_XDISPLAY(gdk_window_get_display(window))
                                                            : nullptr;
}
}  // namespace

bool x11_display(GtkWidget* widget) { return GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget)); }

bool x11_hide_contents(GtkWidget* window) {
  if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(window))) return false;
  // An unrealized widget has no GdkWindow and so no X window to shape. The display test comes
  // first, so a window on another back end is not realized here.
  gtk_widget_realize(window);
  GdkWindow* gdk = gtk_widget_get_window(window);
  Display* x = gdk != nullptr ? x_display_of(gdk) : nullptr;
  if (x == nullptr) return false;
  const ::Window xid = GDK_WINDOW_XID(gdk);
  // A set of zero rectangles makes the bounding shape empty; this differs from a None mask, which
  // removes the shape altogether.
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
  // Xlib buffers requests, so without the flush the new shape could wait until something else
  // talks to the server.
  XFlush(x);
}

bool x11_show_only(GtkWidget* window, int width, int height) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  Display* x = gdk != nullptr ? x_display_of(gdk) : nullptr;
  if (x == nullptr) return false;
  const int scale = gdk_window_get_scale_factor(gdk);
  // X shapes count device pixels: 300 x 40 points at scale 2 keep 600 x 80 pixels. The clamp to 0
  // stops a negative size from wrapping to a huge unsigned short.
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
  // The view has to fill its toplevel for this to pass: a view still allocated 400 x 300 in a
  // window already 400 x 500 answers false.
  if (top != nullptr && (gdk_window_get_width(top) != width || gdk_window_get_height(top) != height)) return false;
  if (draws_part_of_view(view, cr)) return false;
  double left = 0, top_y = 0, right = width, bottom = height;
  // Mapping the surface needs device coordinates, so both corners go through the context's
  // transformation, which carries the view's offset.
  cairo_user_to_device(cr, &left, &top_y);
  cairo_user_to_device(cr, &right, &bottom);
  const cairo_rectangle_int_t area{int(std::floor(left)), int(std::floor(top_y)), int(std::ceil(right - left)),
                                   int(std::ceil(bottom - top_y))};
  cairo_surface_t* target = cairo_get_target(cr);
  // Without an alpha channel, an unpainted pixel cannot be told from a painted one, so the draw
  // counts as done.
  if (cairo_surface_get_content(target) != CAIRO_CONTENT_COLOR_ALPHA) return true;
  cairo_surface_flush(target);
  cairo_surface_t* image = cairo_surface_map_to_image(target, &area);
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS || cairo_image_surface_get_format(image) != CAIRO_FORMAT_ARGB32) {
    // Even a failed mapping returns a surface object, which has to be given back through unmap.
    cairo_surface_unmap_image(target, image);
    return true;
  }
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image), rows = cairo_image_surface_get_height(image),
            columns = cairo_image_surface_get_width(image);
  bool drawn = false;
  // Every second row and column is sampled, a quarter of the pixels, and the search ends at the
  // first hit.
  for (int y = 0; y < rows && !drawn; y += 2) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(y) * stride);
    for (int x = 0; x < columns; x += 2) {
      // ARGB32 pixels are native-endian 32-bit words with alpha in the top byte, so the shift
      // works on either byte order.
      if ((row[x] >> 24) != 0) {
        drawn = true;
        break;
      }
    }
  }
  cairo_surface_unmap_image(target, image);
  return drawn;
}

bool draws_part_of_view(GtkWidget* view, cairo_t* cr) {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  // The extents are in the view's own coordinates. For a 400 x 300 view, a clip from (0, 250) to
  // (400, 300) has y1 above 0 and so is partial.
  cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
  return x1 > 0 || y1 > 0 || x2 < gtk_widget_get_allocated_width(view) || y2 < gtk_widget_get_allocated_height(view);
}

void keep_unpainted_rows(GtkWidget* view, cairo_t* cr) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(view);
  GdkWindow* top = gtk_widget_get_window(toplevel);
  // With a compositing manager, see-through pixels are blended rather than shown black, so there
  // is nothing to fill.
  if (top == nullptr || x_display_of(top) == nullptr || gdk_screen_is_composited(gdk_window_get_screen(top))) return;
  const int width = gtk_widget_get_allocated_width(view), height = gtk_widget_get_allocated_height(view);
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
  const double column = width / 2.0;
  // Not the last point's row: a page of a fractional height leaves its rounding there.
  y1 = std::max(0.0, y1);
  y2 = std::min(double(height - 1), y2);
  // A partial draw that misses the middle column gives no evidence about its rows and is left
  // alone.
  if (column < x1 || column >= x2 || y2 <= y1) return;
  double cx = column, top_y = y1, bottom_y = y2, ignored = 0;
  cairo_user_to_device(cr, &cx, &top_y);
  cairo_user_to_device(cr, &ignored, &bottom_y);
  const cairo_rectangle_int_t strip{int(std::floor(cx)), int(std::floor(top_y)), 1, int(std::ceil(bottom_y - top_y))};
  cairo_surface_t* target = cairo_get_target(cr);
  if (cairo_surface_get_content(target) != CAIRO_CONTENT_COLOR_ALPHA || strip.height <= 0) return;
  cairo_surface_flush(target);
  cairo_surface_t* image = cairo_surface_map_to_image(target, &strip);
  bool unpainted = false;
  if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_format(image) == CAIRO_FORMAT_ARGB32) {
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image), rows = cairo_image_surface_get_height(image);
    // Every row is read here, since a single transparent pixel in the column is enough to start
    // the fill.
    for (int y = 0; y < rows && !unpainted; ++y) {
      unpainted = (*reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(y) * stride) >> 24) == 0;
    }
  }
  cairo_surface_unmap_image(target, image);
  if (!unpainted) return;
  // The X window still shows the frame before this one (this draw reaches it only once it ends).
  // It is read from the server itself: GDK would answer with this draw's own buffer.
  Display* x = x_display_of(top);
  const int scale = gdk_window_get_scale_factor(top);
  cairo_surface_t* shown =
      cairo_xlib_surface_create(x, GDK_WINDOW_XID(top), gdk_x11_visual_get_xvisual(gdk_window_get_visual(top)),
                                gdk_window_get_width(top) * scale, gdk_window_get_height(top) * scale);
  // The surface is created in device pixels; the device scale lets the painting below use points,
  // as the rest of the drawing does.
  cairo_surface_set_device_scale(shown, scale, scale);
  int left = 0, top_left = 0;
  (void)gtk_widget_translate_coordinates(view, toplevel, 0, 0, &left, &top_left);
  GdkDisplay* display = gdk_window_get_display(top);
  gdk_x11_display_error_trap_push(display);  // a window partly off the screen cannot be read
  cairo_save(cr);
  // DEST_OVER paints behind what is already there: opaque pixels of the new draw stay, and only
  // transparent ones take the old frame.
  cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OVER);
  // The old frame covers the whole toplevel, so it is shifted by the view's place in it: for a
  // view 40 points down, its origin goes to y = -40.
  cairo_set_source_surface(cr, shown, -left, -top_left);
  cairo_paint(cr);
  cairo_restore(cr);
  // Flushed while the error trap is still set, so that pending drawing is carried out under it.
  cairo_surface_flush(cairo_get_target(cr));
  gdk_x11_display_error_trap_pop_ignored(display);
  cairo_surface_destroy(shown);
}

}  // namespace quorvane::shell::gtk_ops
