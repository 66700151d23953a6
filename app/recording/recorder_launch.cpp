/*
 * Chooses and starts what records one segment, and settles whether the microphone goes to the
 * echo-cancelling engine or to the back end. A first start goes through start_recorders, which
 * tries the engine, notes in a copy of the request whether it runs, and hands that copy to
 * start_segment_recorder. A resume calls start_segment_recorder directly with its own engine
 * already noted. Either way the back end is told to record the microphone only when no engine
 * does, except for cameras, which do not use the engine.
 */
#include "recording/recorder_launch.hpp"

#include <system_error>

#include "core/settings.hpp"
#include "finish/working_folder.hpp"
#include "runtime/log.hpp"

namespace quorvane::recording {

namespace {

bool is_screen_target(const capture::CaptureTarget& target) {
  return std::holds_alternative<capture::DisplayTarget>(target) ||
         std::holds_alternative<capture::RegionTarget>(target) ||
         std::holds_alternative<capture::WindowTarget>(target);
}

Result<std::shared_ptr<capture::Recorder>> shared(Result<capture::Recorder> started) {
  if (!started) return fail(started.error());
  return std::make_shared<capture::Recorder>(std::move(*started));
}

// The engine is stopped before its take is removed, so it is no longer writing there. Without an
// engine the take path is left untouched.
void release_engine(const std::shared_ptr<capture::MicEngine>& engine, const fs::path& take, bool delete_take) {
  if (!engine) return;
  (void)engine->stop();
  if (delete_take) {
    std::error_code ignored;
    fs::remove(take, ignored);
  }
}

}  // namespace

Result<std::shared_ptr<capture::MicEngine>> RecorderBackends::start_mic_engine(const fs::path& path) {
  auto engine = std::make_shared<capture::MicEngine>();
  if (auto started = engine->start(path); !started) return fail(started.error());
  return engine;
}

// A failed read and a missing value both count as off, and the text is compared as stored: "True"
// or "1" is off too.
bool read_aec_mic_setting(core::Store& store) {
  auto value = core::get_meta(store, "aec_mic");
  return value && *value && **value == "true";
}

Result<std::shared_ptr<capture::Recorder>> start_segment_recorder(const RecorderBackends& backends,
                                                                  const LaunchRequest& request) {
  const bool engine = request.engine_in_use;
  if (std::holds_alternative<capture::CameraTarget>(request.target)) {
    return shared(backends.camera(request.path, request.camera_id, request.mic));
  }
  if (std::holds_alternative<capture::AudioTarget>(request.target)) {
    // System audio is tested first: with an engine running, the back end still has the system's
    // sound to record, just without the microphone.
    if (request.system_audio) return shared(backends.system_audio(request.path, request.mic && !engine));
    // The engine's take is the whole recording here, so no back end is started and the recorder
    // merely stands for it.
    if (engine) return std::make_shared<capture::Recorder>(capture::mic_engine_only_recorder());
    return shared(backends.audio(request.path));
  }
  capture::ScreenStart start{request.path, request.target, request.mic && !engine, request.system_audio,
                             request.pinned_size, request.grant};
  return shared(backends.screen(start));
}

Result<Launched> start_recorders(const RecorderBackends& backends, const LaunchRequest& request) {
  const bool camera = std::holds_alternative<capture::CameraTarget>(request.target);
  // A camera back end records its own microphone, so a camera start with mic and aec_mic both on
  // still gives false.
  const bool want_engine = request.mic && request.aec_mic && !camera;
  const fs::path take = finish::mic_take_path(request.path);

  Launched out;
  if (want_engine) {
    auto engine = backends.mic_engine(take);
    if (engine) {
      out.mic_engine = *engine;
    } else if (std::holds_alternative<capture::AudioTarget>(request.target)) {
      if (request.system_audio) {
        logging::log(logging::Area::App,
                     "mic engine start failed ({}); degrading to the recorder's own PulseAudio mic capture for the "
                     "whole recording",
                     engine.error());
      } else {
        logging::log(logging::Area::App, "mic engine start failed ({}); degrading to plain PulseAudio mic capture",
                     engine.error());
      }
    } else {
      logging::log(logging::Area::App,
                   "mic engine start failed ({}); degrading to the recorder's own PulseAudio mic capture for the "
                   "screen recording",
                   engine.error());
    }
  }

  // The caller's request is const, so the engine's outcome goes into a copy. For a microphone-only
  // audio start, a running engine leads to the engine-only recorder and a failed one to the plain
  // audio back end.
  LaunchRequest segment = request;
  segment.engine_in_use = out.mic_engine != nullptr;
  auto recorder = start_segment_recorder(backends, segment);
  if (!recorder) {
    // A screen recording's engine take is removed with it; an audio recording's is only released.
    release_engine(out.mic_engine, take, is_screen_target(request.target));
    return fail(recorder.error());
  }
  out.recorder = std::move(*recorder);
  return out;
}

}  // namespace quorvane::recording
