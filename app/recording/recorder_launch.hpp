#pragma once
// Starting the recorders of one segment: the back end the target needs, and who records the
// microphone. With echo cancellation on (the aec_mic setting) the microphone engine records it
// into its own take; an engine that cannot start never fails the recording, the back end then
// records the microphone itself.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/mic_engine.hpp"
#include "capture/recorder.hpp"
#include "core/store.hpp"
#include "runtime/result.hpp"

namespace quorvane::recording {

namespace fs = std::filesystem;

// The back ends, replaceable so that the degrade paths can be driven without devices.
struct RecorderBackends {
  std::function<Result<capture::Recorder>(const capture::ScreenStart&)> screen = capture::start_screen_recording;
  std::function<Result<capture::Recorder>(const fs::path&, const std::optional<std::string>&, bool)> camera =
      capture::start_camera_recording;
  std::function<Result<capture::Recorder>(const fs::path&)> audio = capture::start_audio_recording;
  std::function<Result<capture::Recorder>(const fs::path&, bool)> system_audio =
      capture::start_system_audio_recording;
  std::function<Result<std::shared_ptr<capture::MicEngine>>(const fs::path&)> mic_engine = start_mic_engine;
  // Asked before the countdown: the desktop's screen-sharing dialog, where there is one.
  std::function<Result<std::shared_ptr<capture::PortalGrant>>(const capture::CaptureTarget&)> prepare_screen =
      capture::prepare_screen_recording;

  static Result<std::shared_ptr<capture::MicEngine>> start_mic_engine(const fs::path& path);
};

struct LaunchRequest {
  fs::path path;
  capture::CaptureTarget target;
  std::optional<std::string> camera_id;
  bool mic = false;
  bool system_audio = false;
  bool aec_mic = false;
  // Later segments keep the first segment's frame size.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> pinned_size;
  // A resume brings the engine along (already recording its take); a start leaves this empty.
  bool engine_in_use = false;
  // The session granted before the countdown (Wayland), for the first segment.
  std::shared_ptr<capture::PortalGrant> grant;
};

struct Launched {
  std::shared_ptr<capture::Recorder> recorder;
  std::shared_ptr<capture::MicEngine> mic_engine;  // started here; none when not used
};

// Blocking. The engine, when it starts, records into the path's "mic.caf" take.
Result<Launched> start_recorders(const RecorderBackends& backends, const LaunchRequest& request);

// The recorder of one further segment of a recording (resume, first-frame retry): the same back
// end as at the start, with the microphone recorded by the back end only when no engine runs.
Result<std::shared_ptr<capture::Recorder>> start_segment_recorder(const RecorderBackends& backends,
                                                                  const LaunchRequest& request);

// The aec_mic setting: true only when the stored text is exactly "true".
bool read_aec_mic_setting(core::Store& store);

}  // namespace quorvane::recording
