/*
 * Works out how long a recording has run and describes its target as JSON. Time is the sum of the
 * finished segments and the current one, less the stalls its recorder counted. Nothing here takes
 * a lock.
 */
#include "recording/capture_state.hpp"

#include <type_traits>

namespace quorvane::recording {

Clock::duration LiveRecording::segment_elapsed(Clock::time_point now) const {
  // Zero while paused, while waiting for the first frame, and for a time before the segment began.
  if (!recorder || !segment_clock || now <= *segment_clock) return Clock::duration::zero();
  const auto counted = now - *segment_clock;
  const auto left_out = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(recorder->shared->stalls.total_ns()));
  // Ten seconds on the clock with three stalled give seven. Stalls that exceed the clock give
  // zero, so the time never turns negative.
  return counted > left_out ? counted - left_out : Clock::duration::zero();
}

Clock::duration LiveRecording::elapsed(Clock::time_point now) const { return recorded_elapsed + segment_elapsed(now); }

std::int64_t whole_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

nlohmann::ordered_json target_json(const capture::CaptureTarget& target,
                                   const std::optional<std::string>& camera_id) {
  using Json = nlohmann::ordered_json;
  return std::visit(
      [&](const auto& t) -> Json {
        using T = std::decay_t<decltype(t)>;
        Json out;
        if constexpr (std::is_same_v<T, capture::DisplayTarget>) {
          out["mode"] = "display";
          out["displayId"] = t.display_id ? Json(*t.display_id) : Json(nullptr);
          out["region"] = nullptr;
        } else if constexpr (std::is_same_v<T, capture::RegionTarget>) {
          // A region shares the "display" mode; a non-null "region" tells the two apart.
          out["mode"] = "display";
          out["displayId"] = t.display_id ? Json(*t.display_id) : Json(nullptr);
          out["region"] = Json{{"x", t.x}, {"y", t.y}, {"width", t.width}, {"height", t.height}};
        } else if constexpr (std::is_same_v<T, capture::WindowTarget>) {
          out["mode"] = "window";
          out["windowId"] = t.window_id;
        } else if constexpr (std::is_same_v<T, capture::CameraTarget>) {
          out["mode"] = "camera";
          // The id comes from the argument, not from the target.
          out["cameraId"] = camera_id ? Json(*camera_id) : Json(nullptr);
        } else {
          out["mode"] = "audio";
        }
        return out;
      },
      target);
}

}  // namespace quorvane::recording
