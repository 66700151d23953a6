// The recording controls bar: shown at its home in the corner of a work area or below the camera
// bubble, widened to the left when its page expands it, kept inside its display, hidden by
// generation, guarded against sizes the window system imposes, and told when the pointer is over
// it.
#include "overlays/overlays.hpp"
#include "runtime/log.hpp"

namespace quorvane::overlays {

using logging::Area;

namespace {
constexpr const char* kBar = "record-controls";
constexpr const char* kBubble = "camera-bubble";

shell::WindowConfig bar_config(Point at) {
  return overlay_config(kBar, "record-controls", "Recording controls", kBarWidth, kBarHeight, at);
}
}  // namespace

Status Overlays::show_record_controls(std::optional<std::uint32_t> display) {
  ++controls_generation_;
  expansion_.set(std::nullopt);
  overlay_shown_at_.set(clock_.now());

  auto screen = display_rect(display);
  if (!screen) return fail("no monitors available");
  const Rect work = display_work_rect(display).value_or(*screen);

  Point at = bar_home(work);
  if (app_.has_window(kBubble)) {
    auto bubble = window_frame(kBubble);
    if (bubble && display) {
      at = bar_below_bubble(*bubble, work);
    } else if (!display) {
      const Rect area = display_work_area(overlay_display_rect(kBubble).value_or(*screen));
      at = bar_home(area);
    }
  }

  if (app_.has_window(kBar)) {
    bool on_display = true;
    if (display) {
      // A bar whose place the desktop does not tell is taken to be where it was put.
      auto frame = window_extent(kBar);
      on_display = frame && (!frame->at || screen->contains(frame->at->x + frame->width / 2, frame->at->y + frame->height / 2));
    }
    if (!(is_visible(kBar) && on_display)) {
      set_size(kBar, kBarWidth, kBarHeight);
      move(kBar, at);
      start_placement_probe(kBar, {at.x, at.y, kBarWidth, kBarHeight});
    }
    (void)app_.show(kBar);
    return {};
  }

  if (auto built = build(bar_config(at)); !built) return built;
  dress_bar();
  set_size(kBar, kBarWidth, kBarHeight);
  move(kBar, at);
  if (auto shown = app_.show(kBar); !shown) return shown;
  start_placement_probe(kBar, {at.x, at.y, kBarWidth, kBarHeight});
  return {};
}

// Level, capture exclusion, every workspace, and the handler that refuses closes and undoes
// imposed sizes; for every bar built, the warm one included.
void Overlays::dress_bar() {
  (void)app_.apply_native(kBar, shell::NativeSetting::OverlayLevel);
  exclude_from_capture(kBar);
  (void)app_.apply_native(kBar, shell::NativeSetting::AllWorkspaces);
  std::weak_ptr<Overlays> weak = weak_from_this();
  (void)app_.set_window_event_handler(kBar, [weak](const shell::WindowEvent& event) {
    if (auto self = weak.lock()) self->on_bar_window_event(event);
    return event.kind == shell::WindowEvent::Kind::CloseRequested;
  });
}

void Overlays::hide_record_controls() {
  const std::uint64_t generation = ++controls_generation_;
  hide_overlay_panel(kBar, true, generation, false);
}

void Overlays::on_bar_window_event(const shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEvent::Kind::CloseRequested:
      (void)app_.hide(kBar);
      return;
    case shell::WindowEvent::Kind::Resized: {
      auto scale = app_.scale_factor(kBar);
      const double s = scale ? std::max(1.0, *scale) : 1.0;
      const double width = event.width / s, height = event.height / s;
      if (bar_size_accepted(width, height)) return;
      logging::log(Area::App, "control bar resized to {}x{}pt by the system, restoring", width, height);
      set_size(kBar, kBarWidth, kBarHeight);
      expansion_.set(std::nullopt);
      clamp_control_pair();
      return;
    }
    case shell::WindowEvent::Kind::FocusLost:
      return;
  }
}

void Overlays::set_controls_expanded(bool expanded) {
  if (!app_.has_window(kBar)) return;
  const double width = expanded ? kBarExpandedWidth : kBarWidth;
  auto extent = window_extent(kBar);
  if (!extent) return;
  if (!extent->at) {
    // Where the desktop does not tell the bar's place, it places the bar: only the size changes.
    expansion_.set(std::nullopt);
    std::weak_ptr<Overlays> weak = weak_from_this();
    app_.post_main([weak, width] {
      if (auto self = weak.lock()) self->set_size(kBar, width, kBarHeight);
    });
    return;
  }
  const std::optional<Rect> frame = Rect{extent->at->x, extent->at->y, extent->width, extent->height};
  double x0 = frame->x + frame->width - width;  // the right edge stays put
  double y0 = frame->y;
  double height = kBarHeight;
  auto remembered = expansion_.take();
  if (!expanded && remembered && std::abs(frame->x - remembered->expanded.x) <= 1 &&
      std::abs(frame->y - remembered->expanded.y) <= 1) {
    x0 = remembered->previous.x;
    y0 = remembered->previous.y;
    height = remembered->previous.height;
  }
  Point at{rnd(x0), rnd(y0)};
  if (auto monitor = current_monitor_rect(kBar)) at = clamp_into(x0, y0, width, height, *monitor);
  if (expanded) expansion_.set(Expansion{*frame, at});
  // Size and place together, on the main thread.
  std::weak_ptr<Overlays> weak = weak_from_this();
  app_.post_main([weak, width, at] {
    if (auto self = weak.lock()) {
      self->set_size(kBar, width, kBarHeight);
      self->move(kBar, at);
    }
  });
}

void Overlays::clamp_control_pair() {
  if (!app_.has_window(kBar)) return;
  auto frame = window_frame(kBar);
  if (!frame) return;
  expansion_.set(std::nullopt);
  auto area = overlay_display_rect(kBar);
  if (!area) return;
  const Rect work = display_work_area(*area);
  // From the display's top (panels above the work area allowed) down to the work area's bottom.
  Rect field = *area;
  field.height = std::clamp(work.y + work.height - area->y, 1.0, area->height);
  const Point at = clamp_into(frame->x, frame->y, frame->width, frame->height, field);
  if (at.x == frame->x && at.y == frame->y) return;
  logging::log(Area::App, "pair clamp: union ({},{} {}x{}) → ({},{}) in field ({},{} {}x{})", frame->x, frame->y,
               frame->width, frame->height, at.x, at.y, field.x, field.y, field.width, field.height);
  if (std::abs(at.x - frame->x) > 1 || std::abs(at.y - frame->y) > 1) move(kBar, at);
}

void Overlays::prebuild_record_controls() {
  if (auto built = build(bar_config(Point{0, 0})); !built) {
    logging::log(Area::App, "warm control bar unavailable, falling back to build-on-record: {}", built.error());
    return;
  }
  dress_bar();
}

void Overlays::start_hover_tracker() {
  std::weak_ptr<Overlays> weak = weak_from_this();
  hover_timer_ = runtime_.every(options_.timings.hover_poll, [weak] {
    if (auto self = weak.lock()) self->hover_tick();
  });
}

void Overlays::follow_display_changes() {
  // Displays change seldom: looked at every half second.
  if (++layout_ticks_ % 5 != 0) return;
  auto displays = options_.displays.displays();
  if (!displays) return;
  std::vector<Rect> layout;
  for (const auto& d : *displays) layout.push_back({double(d.x), double(d.y), double(d.width), double(d.height)});
  if (!bar_layout_) {
    bar_layout_ = std::move(layout);
    return;
  }
  if (*bar_layout_ == layout) return;
  bar_layout_ = std::move(layout);
  logging::log(Area::App, "control bar: the displays changed; keeping the bar on its display");
  clamp_control_pair();
}

void Overlays::hover_tick() {
  // A bar still waiting for its page's paint is nothing a person can point at: widened under
  // the pointer then, it would show wide with the pointer's press already gone through it.
  auto on_screen = app_.has_window(kBar) ? app_.shows_contents(kBar) : Result<bool>(false);
  if (!on_screen || !*on_screen) {
    hover_inside_ = false;  // silently: showing the bar under the pointer reports it again
    bar_layout_.reset();
    return;
  }
  follow_display_changes();
  auto frame = window_frame(kBar);
  // Where the desktop does not tell the bar's place, the pointer cannot be matched to it: the
  // page's own enter and leave events tell it alone.
  if (!frame) return;
  auto pointer = app_.pointer_location();
  const bool inside = pointer && frame->contains(pointer->x, pointer->y);
  // The page also follows its own enter and leave events, and an enter can come without its leave
  // (a pass quicker than the tracker looks, a grab): while the bar is wide with the pointer away,
  // that is said at every look, so a stale "inside" cannot keep the bar wide.
  const bool wide_and_left = !inside && frame->width > kBarWidth + 1;
  if (inside == hover_inside_ && !wide_and_left) return;
  hover_inside_ = inside;
  (void)app_.emit_to(kBar, "controls:hover", {{"inside", inside}});
}

}  // namespace quorvane::overlays
