// The click-through frame drawn around what is recorded: a window or an area with a small margin
// outside it, or (only to preview a choice) the whole monitor. Placements take turns; one
// overtaken by a newer show or a hide does nothing.
#include "overlays/overlays.hpp"
#include "runtime/log.hpp"

namespace quorvane::overlays {

using logging::Area;

namespace {
constexpr const char* kFrame = "record-frame";
}

Status Overlays::show_record_frame(std::optional<std::uint32_t> display, std::optional<std::uint32_t> window,
                                   const std::string& mode) {
  const std::uint64_t generation = next_frame_generation();
  auto target = lookup_capture_target(window, display);
  if (!target) {
    hide_record_frame();
    return fail(target.error());
  }
  return place_record_frame(generation, *target, mode);
}

Status Overlays::place_record_frame(std::uint64_t generation, const OverlayTarget& target, const std::string& mode) {
  std::lock_guard lock(frame_lock_);
  if (frame_generation_.load() != generation) return {};
  // The screen grab records every window over its area: a frame over a whole recorded display, or
  // an opaque one without a compositing manager, would be all the recording shows.
  const bool over_recording = target.full && mode != "selecting";
  if (over_recording || !see_through()) {
    if (over_recording) logging::log(Area::App, "frame: none over a full-screen recording");
    if (app_.has_window(kFrame)) (void)app_.close(kFrame);
    return {};
  }
  auto monitors = this->monitors();
  if (!monitors) return fail(monitors.error());
  auto index = match_monitor(*monitors, target.display);
  if (!index) return fail("no monitors available");
  const auto& monitor = (*monitors)[*index];
  const Rect m = frame_points(monitor);
  const Rect frame = frame_around(target.target, target.display, m, target.full);
  logging::log(Area::App,
               "frame mode={} target=({},{} {}x{}) display={} full={} monitor#{} ({},{} {}x{} scale={}) frame=({},{} "
               "{}x{})",
               mode, target.target.x, target.target.y, target.target.width, target.target.height,
               target.display_id ? std::to_string(*target.display_id) : "none", target.full, *index, m.x, m.y, m.width,
               m.height, monitor.scale, frame.x, frame.y, frame.width, frame.height);
  // A hide that came in while the window was being prepared must not leave a frame on screen.
  auto superseded = [&] { return frame_generation_.load() != generation; };
  if (app_.has_window(kFrame)) {
    set_size(kFrame, frame.width, frame.height);
    move(kFrame, {frame.x, frame.y});
    set_frame_mode(mode);
    if (superseded()) return {};
    (void)app_.show(kFrame);
    start_placement_probe(kFrame, frame);
    return {};
  }
  auto config = overlay_config(kFrame, "record-frame/" + mode, "quorvane-frame", frame.width, frame.height,
                               Point{frame.x, frame.y});
  if (auto built = build(config); !built) return built;
  (void)app_.set_ignore_cursor_events(kFrame, true);
  exclude_from_capture(kFrame);
  set_size(kFrame, frame.width, frame.height);
  move(kFrame, {frame.x, frame.y});
  if (superseded()) {
    (void)app_.close(kFrame);
    return {};
  }
  if (auto shown = app_.show(kFrame); !shown) return shown;
  start_placement_probe(kFrame, frame);
  return {};
}

void Overlays::set_frame_mode(const std::string& mode) { (void)app_.emit_to(kFrame, "frame:mode", mode); }

void Overlays::hide_record_frame() {
  ++frame_generation_;
  if (app_.has_window(kFrame)) (void)app_.close(kFrame);
}

}  // namespace quorvane::overlays
