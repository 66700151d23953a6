// The countdown sheet over the monitor a recording is about to capture (a card in its middle
// where windows cannot be see-through), the note pad seated above the camera bubble or the
// controls bar, and the target lookup the frame shares.
#include "overlays/overlays.hpp"
#include "runtime/log.hpp"

namespace quorvane::overlays {

using logging::Area;

namespace {
constexpr const char* kCountdown = "countdown";
constexpr const char* kNotepad = "notepad";

Rect bounds_of(const capture::Display& d) { return {double(d.x), double(d.y), double(d.width), double(d.height)}; }

std::string id_text(std::optional<std::uint32_t> id) { return id ? std::to_string(*id) : "none"; }

shell::WindowConfig countdown_config(const Rect& at) {
  return overlay_config(kCountdown, "countdown/3", "quorvane-countdown", at.width, at.height, Point{at.x, at.y});
}
}  // namespace

// A sheet over the monitor where it can be see-through; else a card that hides little.
Rect Overlays::countdown_rect(const Rect& monitor) {
  if (see_through()) return monitor;
  const Point corner = centred(monitor, kCountdownCardWidth, kCountdownCardHeight);
  return {corner.x, corner.y, kCountdownCardWidth, kCountdownCardHeight};
}

Result<OverlayTarget> Overlays::lookup_capture_target(std::optional<std::uint32_t> window,
                                                      std::optional<std::uint32_t> display) {
  auto displays = options_.displays.displays();
  if (!displays) return fail(fmt::format("shareable content lookup failed: {}", displays.error()));
  if (window) {
    auto found = options_.displays.window(*window);
    if (!found) return fail(fmt::format("shareable content lookup failed: {}", found.error()));
    if (!*found) return fail(fmt::format("window {} not found — re-run list_windows", *window));
    const Rect frame{double((*found)->x), double((*found)->y), double((*found)->width), double((*found)->height)};
    const capture::Display* holder = nullptr;
    for (const auto& d : *displays) {
      if (bounds_of(d).contains(frame.centre_x(), frame.centre_y())) {
        holder = &d;
        break;
      }
    }
    if (holder == nullptr && !displays->empty()) holder = &displays->front();
    if (holder == nullptr) return fail("no displays available");
    return OverlayTarget{holder->id, frame, bounds_of(*holder), false};
  }
  if (display) {
    for (const auto& d : *displays) {
      if (d.id == *display) return OverlayTarget{d.id, bounds_of(d), bounds_of(d), true};
    }
    return fail(fmt::format("display {} not found — re-run list_displays", *display));
  }
  if (displays->empty()) return fail("no displays available");
  const auto& first = displays->front();
  return OverlayTarget{first.id, bounds_of(first), bounds_of(first), true};
}

Status Overlays::show_countdown(std::optional<std::uint32_t> display, std::optional<std::uint32_t> window) {
  auto target = lookup_capture_target(window, display);
  if (!target) return fail(target.error());
  auto monitors = this->monitors();
  if (!monitors) return fail(monitors.error());
  auto index = match_monitor(*monitors, target->display);
  if (!index) return fail("no monitors available");
  const Rect f = frame_points((*monitors)[*index]);
  logging::log(Area::App, "countdown: display={} window={} → monitor#{} ({},{} {}x{})", id_text(display),
               id_text(window), *index, f.x, f.y, f.width, f.height);
  const Rect at = countdown_rect(f);
  // The warm window's page is loaded already and paints as soon as it shows; a page built now
  // needs a web process of its own first, which on a busy machine outlasts the whole count.
  if (!app_.has_window(kCountdown)) {
    if (auto built = build(countdown_config(at)); !built) return built;
    (void)app_.set_ignore_cursor_events(kCountdown, false);
  }
  set_size(kCountdown, at.width, at.height);
  move(kCountdown, {at.x, at.y});
  if (auto shown = app_.show(kCountdown); !shown) return shown;
  start_placement_probe(kCountdown, at);
  return {};
}

// Hidden, not closed: the next countdown shows the same page (it starts over when it shows).
void Overlays::hide_countdown() {
  if (app_.has_window(kCountdown)) (void)app_.hide(kCountdown);
}

void Overlays::prebuild_countdown() {
  if (app_.has_window(kCountdown)) return;
  auto monitors = this->monitors();
  const Rect first = monitors && !monitors->empty() ? frame_points(monitors->front()) : Rect{0, 0, 1280, 800};
  // Built at the size it shows at: a window manager may keep the size a window was first mapped
  // with, and a card would then show as a monitor-sized window from the card's corner.
  if (auto built = build(countdown_config(countdown_rect(first))); !built) {
    logging::log(Area::App, "warm countdown unavailable, building it when a count starts: {}", built.error());
    return;
  }
  (void)app_.set_ignore_cursor_events(kCountdown, false);
}

void Overlays::toggle_notepad() {
  if (app_.has_window(kNotepad)) {
    if (is_visible(kNotepad)) {
      (void)app_.hide(kNotepad);
    } else {
      (void)app_.show(kNotepad);
      (void)app_.set_focus(kNotepad);
    }
    return;
  }
  std::optional<std::string> anchor;
  if (app_.has_window("camera-bubble") && is_visible("camera-bubble")) {
    anchor = "camera-bubble";
  } else if (app_.has_window("record-controls")) {
    anchor = "record-controls";
  }
  std::optional<Point> at;
  if (anchor) {
    if (auto frame = window_frame(*anchor)) {
      at = notepad_above(*frame, current_work_rect(*anchor).value_or(*frame));
    }
  }
  if (!at) {
    if (anchor) {
      logging::log(Area::App, "notepad seat: where the {} is cannot be read — first-monitor fallback", *anchor);
    } else {
      logging::log(Area::App, "notepad seat: no bar/bubble anchor found — first-monitor fallback");
    }
    auto monitors = this->monitors();
    std::optional<Rect> first;
    if (monitors && !monitors->empty()) first = work_points(monitors->front());
    at = notepad_fallback(first);
  }
  auto config = overlay_config(kNotepad, "notes", "quorvane-notes", kNotepadWidth, kNotepadHeight, at);
  if (auto built = build(config); !built) {
    logging::log(Area::App, "toggle_notepad: build failed: {}", built.error());
    return;
  }
  exclude_from_capture(kNotepad);
  (void)app_.show(kNotepad);
  (void)app_.set_focus(kNotepad);
}

}  // namespace quorvane::overlays
