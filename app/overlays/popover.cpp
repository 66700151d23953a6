// The popover the recording starts from: placed under the tray's anchor or at a display's top
// right, shown and hidden by the tray click and the record shortcut, hiding itself when it loses
// the focus; and the region selector spread over one monitor.
#include "overlays/overlays.hpp"
#include "runtime/log.hpp"

namespace quorvane::overlays {

using logging::Area;

namespace {
constexpr const char* kPopover = "popover";
constexpr const char* kRegion = "region-select";
}  // namespace

std::optional<std::uint32_t> Overlays::popover_display() { return popover_display_.get(); }

void Overlays::set_tray_rect(std::optional<Rect> rect) { tray_rect_.set(rect); }

Status Overlays::build_popover() {
  auto config = overlay_config(kPopover, "popover", "quorvane", kPopoverWidth, kPopoverHeight, std::nullopt);
  // Its page sets its height to the panel's (at most 600): without a compositing manager a
  // window cannot be see-through, so a full 600-point window would show a blank slab under a
  // shorter panel. A window that may not be resized keeps the size it was first shown at; it has
  // no frame, so the user still cannot drag it to another size.
  config.resizable = true;
  if (auto built = build(config); !built) return built;
  (void)app_.apply_native(kPopover, shell::NativeSetting::NonActivatingPanel);
  std::weak_ptr<Overlays> weak = weak_from_this();
  (void)app_.set_window_event_handler(kPopover, [weak](const shell::WindowEvent& event) {
    if (auto self = weak.lock()) self->on_popover_window_event(event);
    return event.kind == shell::WindowEvent::Kind::CloseRequested;
  });
  return {};
}

// Under the anchor when there is one; the tray of this desktop tells none, so the popover then
// opens at the top right of the primary monitor's work area.
void Overlays::show_companion(std::optional<Rect> anchor) {
  if (!app_.has_window(kPopover)) return;
  if (!anchor) anchor = tray_rect_.get();
  auto monitors = this->monitors();
  if (monitors && !monitors->empty()) {
    if (anchor) {
      const shell::Monitor* holder = &monitors->front();
      const double px = anchor->x + anchor->width / 2, py = anchor->y;
      for (const auto& m : *monitors) {
        if (px >= m.x && px < m.x + double(m.width) && py >= m.y && py < m.y + double(m.height)) {
          holder = &m;
          break;
        }
      }
      move(kPopover, popover_under_anchor(*anchor, *holder));
    } else {
      move(kPopover, popover_at_display(work_points(monitors->front())));
    }
    popover_display_.set(std::nullopt);
  }
  show_popover_panel();
}

void Overlays::show_popover_panel() {
  popover_shown_at_.set(clock_.now());
  (void)app_.show(kPopover);
  (void)app_.apply_native(kPopover, shell::NativeSetting::KeyAndFront);
  (void)app_.emit_to(kPopover, "popover:shown", nullptr);
}

bool Overlays::toggle_popover(bool at_display, std::uint32_t display) {
  if (!app_.has_window(kPopover)) return false;
  const auto hidden_at = popover_hidden_at_.take();
  const bool just_hidden = hidden_at && clock_.now() - *hidden_at < options_.timings.reopen_guard;
  const bool visible = is_visible(kPopover);
  const bool focused = is_focused(kPopover);
  if (visible && focused) {
    (void)app_.hide(kPopover);
    (void)app_.emit_to(kPopover, "popover:hidden", nullptr);
    return false;
  }
  // The click that took the focus away has already closed it; it must not reopen it.
  if (!visible && just_hidden) return false;
  if (at_display) {
    auto bounds = display_bounds(display);
    if (bounds && *bounds && (*bounds)->width > 0 && (*bounds)->height > 0) {
      move(kPopover, popover_at_display(display_work_area(**bounds)));
      popover_display_.set(display);
      ++bubble_generation_;
      show_popover_panel();
      return true;
    }
  }
  show_companion(std::nullopt);
  return true;
}

void Overlays::on_popover_window_event(const shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  if (event.kind == Kind::CloseRequested) {
    (void)app_.hide(kPopover);
    (void)app_.emit_to(kPopover, "popover:hidden", nullptr);
    return;
  }
  if (event.kind != Kind::FocusLost) return;
  const auto now = clock_.now();
  auto recent = [&](std::optional<Clock::time_point> at) { return at && now - *at < options_.timings.focus_grace; };
  if (options_.recording_active() || recent(popover_shown_at_.get()) || recent(overlay_shown_at_.get())) return;
  for (const char* partner : {"record-controls", "camera-bubble"}) {
    if (app_.has_window(partner) && is_focused(partner)) return;
  }
  if (!is_visible(kPopover)) return;
  popover_hidden_at_.set(now);
  (void)app_.hide(kPopover);
  (void)app_.emit_to(kPopover, "popover:hidden", nullptr);
}

void Overlays::on_record_shortcut() {
  auto pointer = app_.pointer_location();
  auto displays = options_.displays.displays();
  if (pointer && displays) {
    for (const auto& d : *displays) {
      if (Rect{double(d.x), double(d.y), double(d.width), double(d.height)}.contains(pointer->x, pointer->y)) {
        if (toggle_popover(true, d.id)) {
          (void)app_.emit_to(kPopover, "popover:set-mode", {{"mode", "display"}, {"displayId", d.id}});
        }
        return;
      }
    }
  }
  toggle_popover(false, 0);
}

Status Overlays::show_region_selector(std::optional<std::uint32_t> display) {
  if (app_.has_window(kRegion)) (void)app_.close(kRegion);
  if (app_.has_window(kPopover)) {
    (void)app_.hide(kPopover);
    (void)app_.emit_to(kPopover, "popover:hidden", nullptr);
  }
  std::optional<Rect> display_frame;
  if (display) {
    if (auto bounds = display_bounds(*display); bounds) display_frame = *bounds;
  }
  auto monitors = this->monitors();
  if (!monitors) return fail(monitors.error());
  std::optional<std::size_t> index;
  if (display_frame) index = match_monitor(*monitors, *display_frame);
  if (!index) {
    if (auto tray = tray_rect_.get()) {
      for (std::size_t i = 0; i < monitors->size() && !index; ++i) {
        const auto& m = (*monitors)[i];
        if (tray->x >= m.x && tray->x < m.x + double(m.width)) index = i;
      }
    }
    if (!index && !monitors->empty()) index = 0;
  }
  if (!index) return fail("no monitors available");
  const shell::Monitor& monitor = (*monitors)[*index];
  const Rect f = frame_points(monitor);
  const std::string route = display ? "region-select/" + std::to_string(*display) : "region-select";
  auto config = overlay_config(kRegion, route, "Select area", f.width, f.height, Point{f.x, f.y});
  // An opaque window would hide what is being selected: it shows a still of the screen instead.
  if (!see_through()) {
    const capture::Display shown{0, monitor.x, monitor.y, monitor.width, monitor.height, false};
    if (auto still = options_.screen_still(shown)) {
      config.backdrop = std::move(*still);
    } else {
      logging::log(Area::App, "region selector: no still of the screen beneath: it covers the monitor opaquely");
    }
  }
  if (auto built = build(config); !built) return built;
  set_size(kRegion, f.width, f.height);
  if (auto moved = app_.set_position(kRegion, {f.x, f.y}); !moved) return moved;
  if (auto shown = app_.show(kRegion); !shown) return shown;
  (void)app_.set_focus(kRegion);
  start_placement_probe(kRegion, f);
  return {};
}

}  // namespace quorvane::overlays
