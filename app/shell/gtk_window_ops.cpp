/*
 * Reads window and monitor geometry through GDK and changes a GtkWindow's kind, focus, input
 * shape, size and place. GDK works in logical units: geometry reported as physical is multiplied
 * by an integer scale on the way out, while positions and sizes coming in are handed to GTK
 * unscaled. Reads of a window's place go through frame_of, which also answers for hidden windows.
 * The only state kept is a mark on the window object itself, set with a fixed size. GTK is called
 * directly, so callers must be on its main thread.
 */
#include "shell/gtk_window_ops.hpp"

#include <algorithm>
#include <cmath>

#include "shell/gtk_x11_shape.hpp"

namespace quorvane::shell::gtk_ops {
namespace {

// Both rectangles are multiplied by the monitor's own scale: a 1920x1080 monitor at 1280,0 with
// scale 2 becomes 3840x2160 at 2560,0.
Monitor monitor_record(GdkMonitor* monitor) {
  GdkRectangle frame;
  GdkRectangle work;
  gdk_monitor_get_geometry(monitor, &frame);
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return Monitor{frame.x * scale,
                 frame.y * scale,
                 static_cast<std::uint32_t>(frame.width * scale),
                 static_cast<std::uint32_t>(frame.height * scale),
                 work.x * scale,
                 work.y * scale,
                 static_cast<std::uint32_t>(work.width * scale),
                 static_cast<std::uint32_t>(work.height * scale),
                 static_cast<double>(scale)};
}

// The floor of 1 keeps a multiplication by this factor from collapsing a frame to zero.
int scale_of(GtkWindow* window) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window))); }

// The frame in GTK's logical units: the realized window's frame, else what GTK was asked for.
GdkRectangle frame_of(GtkWindow* window) {
  GdkRectangle frame{0, 0, 0, 0};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // Being realized is not enough: set_click_through realizes a window that may still be hidden.
  // The extents of a shown window include the window manager's borders and title bar; the size GTK
  // gives below does not, so a window can measure larger once it is shown.
  if (gdk != nullptr && gtk_widget_get_visible(GTK_WIDGET(window))) {
    gdk_window_get_frame_extents(gdk, &frame);
    return frame;
  }
  gtk_window_get_position(window, &frame.x, &frame.y);
  gtk_window_get_size(window, &frame.width, &frame.height);
  return frame;
}

}  // namespace

// The primary monitor comes first, the others follow in GDK's order. With no primary, the
// comparison in the loop excludes none, so each monitor is still listed once; without a display
// the list is empty.
std::vector<Monitor> list_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (primary != nullptr) out.push_back(monitor_record(primary));
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor != primary) out.push_back(monitor_record(monitor));
  }
  return out;
}

std::optional<Monitor> monitor_of(GtkWindow* window) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = nullptr;
  if (gdk != nullptr && gtk_widget_get_visible(GTK_WIDGET(window))) {
    monitor = gdk_display_get_monitor_at_window(display, gdk);
  } else {
    // A hidden window is on no monitor yet, so the middle of its requested frame decides: 400x300
    // at 100,50 is looked up at 300,200.
    GdkRectangle frame = frame_of(window);
    monitor = gdk_display_get_monitor_at_point(display, frame.x + frame.width / 2, frame.y + frame.height / 2);
  }
  if (monitor == nullptr) return std::nullopt;
  return monitor_record(monitor);
}

OuterFrame outer_frame(GtkWindow* window) {
  GdkRectangle frame = frame_of(window);
  const int scale = scale_of(window);
  std::optional<PhysicalPosition> at;
  // Only X11 tells a client where its window is on the screen. Elsewhere the position stays empty
  // while the size is still given.
  if (x11_display(GTK_WIDGET(window))) at = PhysicalPosition{frame.x * scale, frame.y * scale};
  return {at, {frame.width * scale, frame.height * scale}};
}

std::optional<PhysicalPosition> outer_position(GtkWindow* window) { return outer_frame(window).position; }

WindowSize outer_size(GtkWindow* window) { return outer_frame(window).size; }

// Run this before the window is realized, and so before set_click_through: the visual is taken up
// when the GDK window is created.
void apply_config(GtkWindow* window, WebKitWebView* view, const WindowConfig& config) {
  switch (config.kind) {
    case WindowKind::Normal:
      break;
    case WindowKind::Utility:
      gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
      gtk_window_set_skip_taskbar_hint(window, TRUE);
      gtk_window_set_skip_pager_hint(window, TRUE);
      break;
    case WindowKind::Notification:  // an unmanaged popup: the hint tells compositors what it is
      gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
      gtk_window_set_skip_taskbar_hint(window, TRUE);
      gtk_window_set_skip_pager_hint(window, TRUE);
      break;
  }
  gtk_window_set_focus_on_map(window, config.focus_on_show);
  gtk_window_set_accept_focus(window, config.focusable);
  if (config.all_workspaces) gtk_window_stick(window);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
    // Transparency needs an alpha channel in the window, no theme background drawn by GTK, and a
    // clear page background; the web view would otherwise paint its own opaque one. Without an
    // RGBA visual the window keeps its default visual and the other two steps still run.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba != nullptr) {
      gtk_widget_set_visual(GTK_WIDGET(window), rgba);
    }
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  if (config.position) {
    // Rounds to the nearest whole unit, halves away from zero: 10.5 becomes 11 and -10.5 becomes
    // -11.
    gtk_window_move(window, static_cast<int>(std::lround(config.position->x)),
                    static_cast<int>(std::lround(config.position->y)));
  }
}

// From gdk/gdkx.h, which would also bring Xlib's macros (Status, None, ...) into this file.
extern "C" guint32 gdk_x11_get_server_time(GdkWindow* window);

void apply_native(GtkWindow* window, NativeSetting setting) {
  switch (setting) {
    case NativeSetting::OverlayLevel:
      gtk_window_set_keep_above(window, TRUE);
      break;
    case NativeSetting::AllWorkspaces:
      gtk_window_stick(window);
      gtk_window_set_skip_taskbar_hint(window, TRUE);
      gtk_window_set_skip_pager_hint(window, TRUE);
      break;
    case NativeSetting::ExcludeFromCapture:
      break;  // an X11 screen grab sees every window; the README says so
    case NativeSetting::NonActivatingPanel:
      // The type hint is for the window manager to read when it takes the window in, so a realized
      // window keeps its kind and gets only the settings below.
      if (!gtk_widget_get_realized(GTK_WIDGET(window))) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
      gtk_window_set_focus_on_map(window, FALSE);
      gtk_window_set_skip_taskbar_hint(window, TRUE);
      gtk_window_set_skip_pager_hint(window, TRUE);
      break;
    case NativeSetting::KeyAndFront: {
      // Overrides a window configured as not focusable, which could not take the keyboard when
      // presented.
      gtk_window_set_accept_focus(window, TRUE);
      // Always asked for by the user's own action, but a global shortcut's key press is no event
      // GTK saw: without a fresh time stamp the window manager refuses the focus.
      guint32 time = gtk_get_current_event_time();
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
      // The server time call is valid only for an X11 window, hence the check of the type name. An
      // unrealized window or another backend keeps GDK_CURRENT_TIME.
      if (time == GDK_CURRENT_TIME && gdk != nullptr && g_strcmp0(G_OBJECT_TYPE_NAME(gdk), "GdkX11Window") == 0) {
        time = gdk_x11_get_server_time(gdk);
      }
      gtk_window_present_with_time(window, time);
      break;
    }
  }
}

void set_click_through(GtkWindow* window, bool through) {
  // On the X window itself, before it is mapped, so the window manager sees the shape when it
  // takes the window in.
  gtk_widget_realize(GTK_WIDGET(window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // A null region and an empty one are opposites: null removes the shape, so the whole window
  // takes input again, while an empty region leaves no spot that does. Drawing is unaffected
  // either way.
  if (!through) {
    gtk_widget_input_shape_combine_region(GTK_WIDGET(window), nullptr);
    if (gdk != nullptr) gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    return;
  }
  cairo_region_t* empty = cairo_region_create();
  gtk_widget_input_shape_combine_region(GTK_WIDGET(window), empty);
  if (gdk != nullptr) gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
  cairo_region_destroy(empty);
}

// In logical units across the whole desktop, the same units fit_to_work_area needs for its monitor
// lookup. Empty when there is no display, seat or pointer device.
std::optional<LogicalPoint> pointer_location() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return LogicalPoint{static_cast<double>(x), static_cast<double>(y)};
}

namespace {
constexpr const char* kFixedSize = "quorvane-fixed-size";
}  // namespace

// Equal minimum and maximum hints pin the size. Geometry hints replace earlier ones as a whole, so
// a later fit_to_work_area with a minimum size would drop the maximum set here.
void set_fixed_size(GtkWindow* window, int width, int height) {
  // has_fixed_size tests only for non-null, so the value carries no size. The mark lives as long
  // as the window object.
  g_object_set_data(G_OBJECT(window), kFixedSize, GINT_TO_POINTER(1));
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  if (GtkWidget* page = gtk_bin_get_child(GTK_BIN(window))) gtk_widget_set_size_request(page, width, height);
  // A hidden window takes its default size when it is first shown: make that this size too.
  gtk_window_set_default_size(window, width, height);
  gtk_window_resize(window, width, height);
}

bool has_fixed_size(GtkWindow* window) { return g_object_get_data(G_OBJECT(window), kFixedSize) != nullptr; }

namespace {
// Room left around the page for the window manager's frame: its borders and title bar.
constexpr int kFrameWidth = 16, kFrameHeight = 48;
}  // namespace

// Sizes and centres a window on the monitor under the pointer, or else on the primary or first
// one. In a 1280x800 work area at 0,0, a configured 800x600 keeps its size and goes to 232,76;
// 1400x900 is cut to 1264x752 and goes to 0,0.
void fit_to_work_area(GtkWindow* window, const WindowConfig& config) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  GdkMonitor* monitor = nullptr;
  if (auto pointer = pointer_location()) {
    monitor = gdk_display_get_monitor_at_point(display, static_cast<int>(pointer->x), static_cast<int>(pointer->y));
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);  // points
  // A work area smaller than the frame allowance would give a negative room; GTK needs sizes of at
  // least 1.
  const int room_width = std::max(1, work.width - kFrameWidth), room_height = std::max(1, work.height - kFrameHeight);
  const int width = std::min(config.width, room_width), height = std::min(config.height, room_height);
  gtk_window_set_default_size(window, width, height);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    // The minimum is capped by the same room, or it would push the window back out past the work
    // area.
    hints.min_width = std::min(config.min_width, room_width);
    hints.min_height = std::min(config.min_height, room_height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // The frame allowance is part of the centred size, since the move places the outer corner of the
  // frame and not the page.
  gtk_window_move(window, work.x + (work.width - width - kFrameWidth) / 2,
                  work.y + (work.height - height - kFrameHeight) / 2);
}

}  // namespace quorvane::shell::gtk_ops
