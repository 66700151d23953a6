#pragma once
// The arguments of a recording start, checked completely before anything is shown: the target,
// the audio choices after their defaults, and the label the countdown shows.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "capture/capture_types.hpp"
#include "runtime/result.hpp"

namespace quorvane::recording {

struct NormRegion {
  double x = 0, y = 0, width = 0, height = 0;
};

// The texts `mode` may take, in the order the refusal lists them.
inline constexpr std::array<std::string_view, 4> kStartModes{"display", "window", "camera", "audio"};

// As received: every member optional.
struct StartArgs {
  std::optional<std::string> mode;
  std::optional<std::uint32_t> displayId;
  std::optional<std::uint32_t> windowId;
  std::optional<NormRegion> region;
  std::optional<std::string> cameraId;
  std::optional<bool> mic;
  std::optional<bool> systemAudio;
  std::optional<bool> captureDevtools;
};

enum class Mode { Display, Window, Camera, Audio };

struct StartRequest {
  Mode mode = Mode::Display;
  capture::CaptureTarget target;
  std::optional<std::string> camera_id;
  bool mic = true;
  bool system_audio = true;
  bool capture_devtools = false;
  std::string label;      // "Entire screen", "Selected area", ...
  std::string extension;  // "mp4" or "mov"
};

// The first failing check, in the order the user is told about them, or the request.
Result<StartRequest> check_start_args(const StartArgs& args);

}  // namespace quorvane::recording
