// The camera bubble: a round or 16:9 window showing the camera, placed above the controls bar's
// home on its display, kept inside that display, and abandoned when a newer request or a hide
// overtakes a placement.
#include "overlays/overlays.hpp"
#include "runtime/log.hpp"

namespace quorvane::overlays {

using logging::Area;

namespace {
constexpr const char* kBubble = "camera-bubble";
}

// Has three ways to finish: build the window, leave or reseat a bubble that already has this
// shape, or resize one whose shape differs. A request overtaken by a newer one returns success,
// since the newer call owns the outcome.
Status Overlays::show_camera_bubble(std::optional<std::uint32_t> display_id, bool rectangular) {
  // Counted up before the lock is taken, so a call still waiting for the lock already makes the
  // one holding it see itself as superseded at its next check.
  const std::uint64_t generation = ++bubble_generation_;
  overlay_shown_at_.set(clock_.now());
  std::lock_guard lock(bubble_lock_);

  std::optional<std::uint32_t> chosen = display_id;
  // Only a rectangular bubble with no display named searches for one: the popover's if visible,
  // then the main window's, then the first listed. A round one without a display leaves this empty
  // and ends on the first monitor.
  if (!chosen && rectangular) {
    if (app_.has_window("popover") && is_visible("popover")) {
      chosen = popover_display_.get();
      if (!chosen) chosen = display_of_window("popover");
    }
    if (!chosen) chosen = display_of_window("main");
    if (!chosen) {
      if (auto displays = options_.displays.displays(); displays && !displays->empty()) chosen = displays->front().id;
    }
  }
  std::optional<Rect> display;
  if (chosen) {
    if (auto bounds = display_bounds(*chosen); bounds) display = *bounds;
  }
  auto monitors = this->monitors();
  if (!monitors) return fail(monitors.error());
  std::optional<std::size_t> index;
  if (display) {
    // The first monitor is taken only when no bounds are known, which includes a chosen display
    // whose bounds could not be read. Known bounds that match no monitor give an error below
    // instead.
    index = match_monitor(*monitors, *display);
  } else if (!monitors->empty()) {
    index = 0;
  }
  if (!index) return fail("no monitors available");
  const auto& monitor = (*monitors)[*index];
  const Rect m = frame_points(monitor);
  logging::log(Area::App, "bubble: display={} chosen={} rect={} monitor=({},{} {}x{}) scale={}",
               display_id ? std::to_string(*display_id) : "none", chosen ? std::to_string(*chosen) : "none",
               display ? fmt::format("({},{} {}x{})", display->x, display->y, display->width, display->height) : "none",
               rnd(m.x), rnd(m.y), rnd(m.width), rnd(m.height), monitor.scale);

  const double width = rectangular ? kBubbleRectWidth : kBubbleRound;
  const double height = rectangular ? kBubbleRectHeight : kBubbleRound;
  const Point at = bubble_home(work_points(monitor), width, height);
  const Rect wanted{at.x, at.y, width, height};
  auto superseded = [&] { return bubble_generation_.load() != generation; };
  if (superseded()) return {};
  // Only a display the caller named is remembered; one found by the search above is not.
  if (display_id) bubble_display_.set(display_id);

  const BubbleShape shape = rectangular ? BubbleShape::Rectangular : BubbleShape::Round;
  if (!app_.has_window(kBubble)) {
    auto config = overlay_config(kBubble, rectangular ? "camera-bubble/rect" : "camera-bubble", "Camera", width,
                                 height, at);
    if (auto built = build(config); !built) return built;
    (void)app_.apply_native(kBubble, shell::NativeSetting::OverlayLevel);
    set_size(kBubble, width, height);
    move(kBubble, at);
    // A hide that came in while the window was built must not leave a bubble on screen.
    if (superseded()) {
      (void)app_.close(kBubble);
      return {};
    }
    if (auto shown = app_.show(kBubble); !shown) return shown;
    // Recorded only once the window has shown, so a failed show does not leave this shape marked
    // as current.
    bubble_shape_.set(shape);
    (void)app_.emit_to(kBubble, "bubble:shown", nullptr);
    start_placement_probe(kBubble, wanted);
    return {};
  }
  if (bubble_shape_.get() == shape) {
    if (display_id || rectangular) {
      // A bubble whose place the desktop does not tell is taken to be where it was put.
      auto frame = window_extent(kBubble);
      // Judged by the bubble's centre, so one dragged elsewhere on the same monitor stays put. On
      // a monitor from 0 to 1920, a bubble 200 wide at x 1900 has its centre at 2000 and is placed
      // again.
      if (!frame || (frame->at && !m.contains(frame->at->x + frame->width / 2, frame->at->y + frame->height / 2))) {
        set_size(kBubble, width, height);
        move(kBubble, at);
        start_placement_probe(kBubble, wanted);
      }
    }
    if (superseded()) return {};
    (void)app_.show(kBubble);
    (void)app_.emit_to(kBubble, "bubble:shown", nullptr);
    return {};
  }
  // Also reached after a hide, which sets the shape to Absent: a window that still exists then
  // gets its size and home position afresh.
  bubble_shape_.set(shape);
  set_size(kBubble, width, height);
  move(kBubble, at);
  (void)app_.emit_to(kBubble, "bubble:shape", {{"rect", rectangular}});
  if (superseded()) return {};
  (void)app_.show(kBubble);
  (void)app_.emit_to(kBubble, "bubble:shown", nullptr);
  start_placement_probe(kBubble, wanted);
  return {};
}

void Overlays::hide_camera_bubble() {
  // Makes a placement still under way stop at its next superseded check instead of showing the
  // bubble again.
  ++bubble_generation_;
  bubble_display_.set(std::nullopt);
  bubble_shape_.set(BubbleShape::Absent);
  hide_overlay_panel(kBubble, false, 0, true);
}

void Overlays::clamp_camera_bubble() {
  if (!app_.has_window(kBubble)) return;
  auto frame = window_frame(kBubble);
  auto area = overlay_display_rect(kBubble);
  if (!frame || !area) return;
  const Point at = clamp_into(frame->x, frame->y, frame->width, frame->height, *area);
  // Shifts of up to one point on both axes are ignored: a correction of 0.6 moves nothing, one of
  // 1.5 does.
  if (std::abs(at.x - frame->x) <= 1 && std::abs(at.y - frame->y) <= 1) return;
  logging::log(Area::App, "bubble clamp: ({},{}) → ({},{}) in ({},{} {}x{})", rnd(frame->x), rnd(frame->y), at.x, at.y,
               rnd(area->x), rnd(area->y), rnd(area->width), rnd(area->height));
  move(kBubble, at);
}

void Overlays::corner_camera_bubble() {
  if (!app_.has_window(kBubble)) return;
  auto frame = window_extent(kBubble);
  auto area = overlay_display_rect(kBubble);
  if (!frame || !area) return;
  // The bubble's present size is used, so either shape lands properly in its home, and its
  // position is not needed.
  move(kBubble, bubble_home(display_work_area(*area), frame->width, frame->height));
}

}  // namespace quorvane::overlays
