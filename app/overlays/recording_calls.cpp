#include "overlays/recording_calls.hpp"

#include <variant>

#include "capture/recorder.hpp"
#include "overlays/window_placement.hpp"
#include "runtime/log.hpp"

namespace quorvane::overlays {

using logging::Area;

namespace {

struct Placement {
  std::optional<std::uint32_t> display;
  std::optional<std::uint32_t> window;
};

// Display and area recordings follow their display, window recordings their window; an audio
// recording follows the library window's display; a camera recording has no place.
Placement placement_of(Overlays& overlays, const capture::CaptureTarget& target) {
  if (auto* d = std::get_if<capture::DisplayTarget>(&target)) return {d->display_id, std::nullopt};
  if (auto* r = std::get_if<capture::RegionTarget>(&target)) return {r->display_id, std::nullopt};
  if (auto* w = std::get_if<capture::WindowTarget>(&target)) return {std::nullopt, w->window_id};
  if (std::holds_alternative<capture::AudioTarget>(target)) return {overlays.display_of_window("main"), std::nullopt};
  return {};
}

// An area of a display is framed as a window would be: the frame sits outside the area.
Result<OverlayTarget> around_region(OverlayTarget display, const capture::RegionTarget& region) {
  auto cut = capture::region_in_display(region, static_cast<std::uint32_t>(display.display.width),
                                        static_cast<std::uint32_t>(display.display.height));
  if (!cut) return fail("recording region is too small");
  display.target = {display.display.x + cut->x, display.display.y + cut->y, cut->width, cut->height};
  display.full = false;
  return display;
}

}  // namespace

recording::RecordingOverlays recording_calls(std::shared_ptr<Overlays> overlays) {
  std::weak_ptr<Overlays> weak = overlays;
  recording::RecordingOverlays calls;
  calls.show_countdown = [weak](const capture::CaptureTarget& target) {
    auto o = weak.lock();
    if (!o) return false;
    const auto at = placement_of(*o, target);
    if (auto shown = o->show_countdown(at.display, at.window); !shown) {
      logging::log(Area::App, "countdown: overlay failed to show, continuing blind: {}", shown.error());
      return false;
    }
    return o->countdown_page_runs();
  };
  calls.countdown_can_report = [weak] {
    auto o = weak.lock();
    return o && o->countdown_page_runs();
  };
  calls.hide_countdown = [weak] {
    if (auto o = weak.lock()) o->hide_countdown();
  };
  calls.show_controls = [weak](const capture::CaptureTarget& target) {
    auto o = weak.lock();
    // Where the compositor places windows, a bar would land anywhere, often over what is recorded:
    // pause, resume and stop stay in the popover and the tray menu.
    if (!o || !can_place_windows()) return;
    // A bar already on screen stays where the user put it.
    std::optional<std::uint32_t> hint;
    if (!o->bar_visible()) {
      const auto at = placement_of(*o, target);
      if (!std::holds_alternative<capture::WindowTarget>(target)) hint = at.display;
    }
    if (auto shown = o->show_record_controls(hint); !shown) {
      logging::log(Area::App, "control bar failed to show: {}", shown.error());
    }
  };
  calls.hide_controls = [weak] {
    if (auto o = weak.lock()) o->hide_record_controls();
  };
  calls.show_frame = [weak](const capture::CaptureTarget& target) {
    auto o = weak.lock();
    // A frame that cannot be put around the recorded area would mark the wrong place.
    if (!o || !can_place_windows()) return;
    const bool framed = std::holds_alternative<capture::DisplayTarget>(target) ||
                        std::holds_alternative<capture::RegionTarget>(target) ||
                        std::holds_alternative<capture::WindowTarget>(target);
    if (!framed) return;
    const auto at = placement_of(*o, target);
    std::optional<capture::RegionTarget> region;
    if (auto* r = std::get_if<capture::RegionTarget>(&target)) region = *r;
    const std::uint64_t generation = o->next_frame_generation();
    o->runtime().spawn_blocking([weak, at, region, generation] {
      auto self = weak.lock();
      if (!self) return;
      auto found = self->lookup_capture_target(at.window, at.display);
      if (found && region) found = around_region(*found, *region);
      auto placed = found ? self->place_record_frame(generation, *found, "recording") : Status(fail(found.error()));
      if (!placed) logging::log(Area::App, "frame: not shown: {}", placed.error());
    });
  };
  calls.set_frame_mode = [weak](const std::string& mode) {
    if (auto o = weak.lock()) o->set_frame_mode(mode);
  };
  calls.hide_frame = [weak] {
    if (auto o = weak.lock()) o->hide_record_frame();
  };
  return calls;
}

}  // namespace quorvane::overlays
