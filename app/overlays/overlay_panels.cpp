// What every overlay shares: the window settings, display and monitor geometry, the
// generation-guarded hide and the placement probe.
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "overlays/overlays.hpp"
#include "runtime/log.hpp"

namespace quorvane::overlays {

using logging::Area;

// Percent-encodes the action so that it stays one segment of the route: "a/b c" becomes
// "record-confirm/a%2Fb%20c". Letters, digits and - _ . ~ are kept as they are.
std::string confirm_route(const std::string& action) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // Read as unsigned bytes: a negative char would be undefined for std::isalnum and would index
  // outside kHex after the shift.
  for (unsigned char c : action) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      // High half first, so '/' (0x2F) gives "2" and then "F".
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return "record-confirm/" + encoded;
}

// Only fills in the settings; build() creates the window. Several of them hang on the label text,
// so renaming a label here or at a caller changes focus, window kind or workspace behaviour.
shell::WindowConfig overlay_config(const std::string& label, const std::string& route, const std::string& title,
                                   double width, double height, std::optional<Point> position) {
  shell::WindowConfig config;
  config.label = label;
  config.route = route;
  config.title = title;
  config.width = static_cast<int>(std::lround(width));
  config.height = static_cast<int>(std::lround(height));
  // Created hidden, so creating a window and showing it are separate steps.
  config.visible = false;
  config.resizable = false;
  config.decorated = false;
  config.always_on_top = true;
  config.transparent = true;
  // Never an unpainted box over the screen, nor the state of its last showing.
  config.reveal_when_painted = true;
  // The region selector is the one overlay not put on all workspaces.
  config.all_workspaces = label != "region-select";
  if (position) config.position = shell::LogicalPoint{position->x, position->y};
  // The countdown and the frame are sheets over what is recorded: never focused, and a click on
  // them is not the page's.
  const bool sheet = label == "countdown" || label == "record-frame";
  config.accepts_first_click = !sheet;
  config.focusable = !sheet;
  // None of these labels is a sheet, so a window that cannot take focus is not asked to take it.
  // Other overlays, such as the controls bar, may be focused but do not take focus when shown.
  config.focus_on_show = label == "record-confirm" || label == "region-select" || label == "notepad";
  config.kind = sheet ? shell::WindowKind::Notification : shell::WindowKind::Utility;
  return config;
}

// Only the variable's presence counts; setting it to 0 turns capture on just as 1 does.
bool overlays_capturable() { return std::getenv("QUORVANE_OVERLAY_CAPTURABLE") != nullptr; }

Overlays::Overlays(shell::Shell& app, TaskRuntime& runtime, OverlayOptions options)
    : app_(app), runtime_(runtime), clock_(runtime.clock()), options_(std::move(options)) {}

Overlays::~Overlays() { stop(); }

// The destructor comes through here as well, so the timer may be cancelled a second time after an
// explicit stop().
void Overlays::stop() { hover_timer_.cancel(); }

Status Overlays::build(const shell::WindowConfig& config) { return app_.create_window(config); }

// Takes points and hands over physical pixels at the window's own scale: 190x54 at 1.5 becomes
// 285x81. If the scale cannot be read, 1 is used, and a failed resize is ignored.
void Overlays::set_size(const std::string& label, double width, double height) {
  auto scale = app_.scale_factor(label);
  const double s = scale ? std::max(1.0, *scale) : 1.0;
  (void)app_.set_inner_size(label, {static_cast<int>(std::lround(width * s)), static_cast<int>(std::lround(height * s))});
}

// The position goes out in points without scaling, unlike the size in set_size().
void Overlays::move(const std::string& label, Point to) { (void)app_.set_position(label, {to.x, to.y}); }

void Overlays::exclude_from_capture(const std::string& label) {
  if (!overlays_capturable()) (void)app_.apply_native(label, shell::NativeSetting::ExcludeFromCapture);
}

// A failed query counts as not visible, so callers cannot tell the two apart.
bool Overlays::is_visible(const std::string& label) {
  auto visible = app_.is_visible(label);
  return visible && *visible;
}

bool Overlays::see_through() {
  if (options_.see_through()) return true;
  // The exchange lets a single caller through even when several threads ask at once, so the
  // message is logged once per Overlays object. The compositing question itself is asked afresh on
  // each call.
  if (!opaque_told_.exchange(true)) {
    logging::log(Area::App,
                 "overlays: no compositing manager, so transparent windows would cover the screen: no recording "
                 "frame, and the countdown is a small card");
  }
  return false;
}

// As with visibility, a failed query counts as not focused.
bool Overlays::is_focused(const std::string& label) {
  auto focused = app_.is_focused(label);
  return focused && *focused;
}

// Has three outcomes: an error when the display list cannot be read, an empty optional when no
// display has the id, and otherwise the rectangle. Callers have to test both levels before using
// it.
Result<std::optional<Rect>> Overlays::display_bounds(std::uint32_t id) {
  auto displays = options_.displays.displays();
  if (!displays) return fail(displays.error());
  for (const auto& d : *displays) {
    if (d.id == id) return std::optional<Rect>(Rect{double(d.x), double(d.y), double(d.width), double(d.height)});
  }
  return std::optional<Rect>();
}

Result<std::vector<shell::Monitor>> Overlays::monitors() {
  // Read first because it serves both as the fallback answer and as the source of scales and work
  // areas. When it is returned directly, its error goes with it.
  auto system = app_.monitors();
  if (!options_.monitors_from_displays()) return system;
  auto displays = options_.displays.displays();
  // An unreadable or empty display list is no error here; the window system's own list is used
  // instead.
  if (!displays || displays->empty()) return system;
  std::vector<Rect> rects;
  for (const auto& d : *displays) rects.push_back(Rect{double(d.x), double(d.y), double(d.width), double(d.height)});
  const std::vector<shell::Monitor> none;
  // If the window system's list failed, the displays are still turned into monitors from an empty
  // list, with whole displays as work areas.
  return monitors_of_displays(rects, system ? std::span<const shell::Monitor>(*system) : std::span(none));
}

// Works in physical pixels, as monitor_at expects, and picks the monitor by the window's centre,
// so a window across two monitors belongs to the one with its middle.
std::optional<shell::Monitor> Overlays::window_monitor(const std::string& label) {
  auto frame = app_.outer_frame(label);
  auto all = monitors();
  // Where the place cannot be read, the window system still knows the monitor it is shown on.
  if (!frame || !frame->position || !all) {
    auto monitor = app_.current_monitor(label);
    return monitor ? *monitor : std::nullopt;
  }
  auto index = monitor_at(*all, frame->position->x + frame->size.width / 2.0, frame->position->y + frame->size.height / 2.0);
  // Reached only with an empty monitor list, since a centre off every monitor still gets the
  // nearest one.
  if (!index) return std::nullopt;
  return (*all)[*index];
}

// An unknown id, a failed lookup or a display without area does not end the search: the first
// monitor stands in. None is returned only when there is no monitor either.
std::optional<Rect> Overlays::display_rect(std::optional<std::uint32_t> id) {
  if (id) {
    auto bounds = display_bounds(*id);
    if (bounds && *bounds && (*bounds)->width > 0 && (*bounds)->height > 0) return **bounds;
  }
  auto all = monitors();
  if (!all || all->empty()) return std::nullopt;
  return frame_points(all->front());
}

std::optional<Rect> Overlays::display_work_rect(std::optional<std::uint32_t> id) {
  auto rect = display_rect(id);
  if (!rect) return std::nullopt;
  return display_work_area(*rect);
}

// Falls back to the given rectangle itself when no monitors are known, so callers get a usable
// area in any case.
Rect Overlays::display_work_area(const Rect& r) {
  auto all = monitors();
  if (!all || all->empty()) return r;
  auto index = match_monitor(*all, r);
  return index ? work_points((*all)[*index]) : r;
}

std::optional<Rect> Overlays::current_monitor_rect(const std::string& label) {
  auto monitor = window_monitor(label);
  if (!monitor) return std::nullopt;
  return frame_points(*monitor);
}

// Differs from current_monitor_rect in leaving out panels and docks, so it is the one for
// placements that must not cover them.
std::optional<Rect> Overlays::current_work_rect(const std::string& label) {
  auto monitor = window_monitor(label);
  if (!monitor) return std::nullopt;
  return work_points(*monitor);
}

// The display remembered for the bubble comes first; the monitor under the window decides when
// none is set or its bounds cannot be used.
std::optional<Rect> Overlays::overlay_display_rect(const std::string& label) {
  if (auto id = bubble_display_.get()) {
    auto bounds = display_bounds(*id);
    if (bounds && *bounds && (*bounds)->width > 0 && (*bounds)->height > 0) return **bounds;
  }
  return current_monitor_rect(label);
}

// Size and place are kept apart because a desktop may tell one without the other: at is then empty
// while the size still counts. A 380x108 pixel window at scale 2 gives 190x54.
std::optional<Overlays::Extent> Overlays::window_extent(const std::string& label) {
  auto frame = app_.outer_frame(label);
  if (!frame) return std::nullopt;
  auto scale = app_.scale_factor(label);
  const double s = scale ? std::max(1.0, *scale) : 1.0;
  Extent extent{std::nullopt, frame->size.width / s, frame->size.height / s};
  if (frame->position) extent.at = Point{frame->position->x / s, frame->position->y / s};
  return extent;
}

// Stricter than window_extent: without a place there is no rectangle at all.
std::optional<Rect> Overlays::window_frame(const std::string& label) {
  auto extent = window_extent(label);
  if (!extent || !extent->at) return std::nullopt;
  return Rect{extent->at->x, extent->at->y, extent->width, extent->height};
}

std::optional<std::uint32_t> Overlays::display_of_window(const std::string& label) {
  // The window's centre, or where its place cannot be read, the centre of the monitor it is on.
  std::optional<Rect> frame = window_frame(label);
  if (!frame) frame = current_monitor_rect(label);
  if (!frame) return std::nullopt;
  auto displays = options_.displays.displays();
  if (!displays) return std::nullopt;
  // The first display holding the centre wins. Unlike monitor_at there is no nearest choice, so a
  // centre outside them all gives none.
  for (const auto& d : *displays) {
    Rect bounds{double(d.x), double(d.y), double(d.width), double(d.height)};
    if (bounds.contains(frame->centre_x(), frame->centre_y())) return d.id;
  }
  return std::nullopt;
}

// Queues the hide or close on the main thread and returns before it has happened. With check set,
// generation must be the counter value the caller saw: queued with 4, it does nothing if the
// counter has reached 5 by the time it runs.
void Overlays::hide_overlay_panel(const std::string& label, bool check, std::uint64_t generation, bool close) {
  if (!app_.has_window(label)) return;
  // A weak pointer, so a queued task does not keep the overlays alive. It needs this object to be
  // owned by a shared_ptr; otherwise lock() gives nothing and the task does nothing.
  std::weak_ptr<Overlays> weak = weak_from_this();
  app_.post_main([weak, label, check, generation, close] {
    auto self = weak.lock();
    if (!self) return;
    // A show or hide requested since this one was queued wins.
    if (check && self->controls_generation_.load() != generation) return;
    // Overlay windows are never parented to each other here, so nothing needs detaching.
    if (close) {
      (void)self->app_.close(label);
    } else {
      (void)self->app_.hide(label);
    }
  });
}

// Reads the window back after a delay and logs how it compares with wanted, in points; it corrects
// nothing.
void Overlays::start_placement_probe(const std::string& label, Rect wanted) {
  std::weak_ptr<Overlays> weak = weak_from_this();
  // The timer is detached, so stop() does not cancel it; the weak pointer is what ends it once the
  // object is gone.
  runtime_.after(options_.timings.probe_delay, [weak, label, wanted] {
    auto self = weak.lock();
    if (!self) return;
    auto& app = self->app_;
    // The window may have been closed during the delay, which is logged as such and not as a
    // failed placement.
    if (!app.has_window(label)) {
      logging::log(Area::App, "probe {}: window gone (want=({},{} {}x{}))", label, wanted.x, wanted.y, wanted.width,
                   wanted.height);
      return;
    }
    auto scale_read = app.scale_factor(label);
    const double scale = scale_read ? std::max(1.0, *scale_read) : 1.0;
    auto frame = app.outer_frame(label);
    const bool visible = self->is_visible(label);
    if (!frame) {
      logging::log(Area::App, "probe {}: readback failed", label);
      return;
    }
    // The frame arrives in physical pixels and is divided by the scale, so that it compares with
    // wanted.
    ProbeReading got{std::nullopt, frame->size.width / scale, frame->size.height / scale, visible, scale};
    if (frame->position) got.at = Point{frame->position->x / scale, frame->position->y / scale};
    // Without a monitor the reading keeps it empty, and a window whose place is known is then
    // reported as FAIL.
    if (auto monitor = self->window_monitor(label)) {
      got.monitor = frame_points(*monitor);
      got.monitor_scale = monitor->scale;
    }
    // Passed as an argument and not as the format string, so braces in a label are printed as they
    // are.
    logging::log(Area::App, "{}", probe_report(label, wanted, got));
  }).detach();
}

}  // namespace quorvane::overlays
