// The recorders without a screen: camera, microphone alone, and system audio.
#include <algorithm>

#include <fmt/format.h>

#include "capture/capture_source.hpp"
#include "capture/capture_sources.hpp"
#include "capture/ffmpeg_args.hpp"
#include "capture/mic_choice.hpp"
#include "capture/recorder.hpp"
#include "runtime/log.hpp"

namespace quorvane::capture {

namespace {

using logging::Area;

// The signal and the shared state must be fetched before the move, which leaves `capture` null.
// The size is not set here; start_camera_recording fills it in afterwards.
Recorder recorder_of(RecorderKind kind, std::unique_ptr<FfmpegCapture> capture, const std::filesystem::path& path) {
  Recorder recorder;
  recorder.kind = kind;
  recorder.finalize = capture->finalize_signal();
  recorder.shared = capture->shared();
  recorder.capture = std::move(capture);
  recorder.path = path;
  return recorder;
}

// The made-up device lets a synthetic run pass the callers' tests for a missing microphone.
// Otherwise the result may be empty, and each caller decides what that means: the camera recording
// goes on without sound, the audio recording fails.
std::optional<AudioInputDevice> chosen_mic() {
  return capture_is_synthetic() ? std::optional<AudioInputDevice>(AudioInputDevice{"synthetic", "Synthetic Tone", true})
                                : preferred_mic_name();
}

}  // namespace

// A given camera id must match exactly and is an error when it does not, with no falling back to
// another camera. Without an id the first camera listed is used.
Result<Recorder> start_camera_recording(const std::filesystem::path& path, const std::optional<std::string>& camera_id,
                                        bool microphone) {
  const auto cameras = current_cameras();
  const CameraDevice* camera = nullptr;
  if (camera_id) {
    auto found = std::ranges::find_if(cameras, [&](const CameraDevice& c) { return c.id == *camera_id; });
    if (found == cameras.end()) return fail(fmt::format("camera {} not found — re-run list_cameras", *camera_id));
    // `camera` points into `cameras`, so that local list has to live as long as the pointer is
    // used.
    camera = &*found;
  } else if (!cameras.empty()) {
    camera = &cameras.front();
  } else {
    return fail("no camera available");
  }
  // The scaled size goes into the log line and the recorder; the arguments built below do not take
  // it.
  const auto [width, height] = scale_to_long_edge(camera->width, camera->height);

  FfmpegArgs args;
  if (capture_is_synthetic()) {
    // -re makes ffmpeg read the generated frames at their own rate. Without it the test pattern
    // would be produced as fast as the machine can, and the recording's length would not follow
    // real time.
    args.add_input({"-re", "-f", "lavfi", "-i", fmt::format("testsrc2=size={}x{}:rate=30", camera->width, camera->height)});
  } else {
    args.add_input({"-f", "v4l2", "-i", camera->path});
  }
  // "0:v" means the video of the first input, so the camera must be added before the microphone.
  args.map("0:v");
  // A microphone that cannot be found leaves the camera recording silent, without a word.
  if (microphone) {
    if (auto mic = chosen_mic()) args.map(args.add_input(microphone_input(mic)));
  }
  args.video_h264(30);
  if (microphone) args.audio_aac(0);
  args.fragmented_output("mov", path);
  auto capture = FfmpegCapture::start({.args = args.take(), .output = path});
  if (!capture) return fail(fmt::format("camera input init failed: {}", capture.error()));
  logging::log(Area::App, "camera recording started: {}x{} mic={} → {}", width, height, microphone, path.string());
  Recorder recorder = recorder_of(RecorderKind::Camera, std::move(*capture), path);
  recorder.width = width;
  recorder.height = height;
  return recorder;
}

Result<Recorder> start_audio_recording(const std::filesystem::path& path) {
  auto mic = chosen_mic();
  // With no picture to fall back on, a missing microphone is an error here, unlike in the camera
  // recording.
  if (!mic) return fail("no microphone available (check the microphone is connected)");
  FfmpegArgs args;
  args.map(args.add_input(microphone_input(mic)));
  args.audio_aac(0);
  args.fragmented_output("mov", path);
  // The file holds no video, so there are no frames to count.
  auto capture = FfmpegCapture::start({.args = args.take(), .output = path, .count_frames = false});
  if (!capture) return fail(fmt::format("microphone input init failed: {}", capture.error()));
  logging::log(Area::App, "audio recording started → {}", path.string());
  return recorder_of(RecorderKind::AudioOnly, std::move(*capture), path);
}

Result<Recorder> start_system_audio_recording(const std::filesystem::path& path, bool microphone) {
  FfmpegArgs args;
  // System audio is the first track, the microphone the second: finishing mixes the two.
  args.map(args.add_input(system_audio_input()));
  if (microphone) {
    // In synthetic mode no device is looked up. An empty choice does not drop the track here:
    // microphone_input is called with it and the input is added all the same, so a second track is
    // asked for whenever `microphone` is set.
    auto mic = capture_is_synthetic() ? std::nullopt : preferred_mic_name();
    if (mic) logging::log(Area::App, "sysaudio microphone pinned to {} ({})", mic->name, mic->id);
    args.map(args.add_input(microphone_input(mic)));
  }
  args.audio_aac(2);
  args.fragmented_output("mov", path);
  auto capture = FfmpegCapture::start({.args = args.take(), .output = path, .count_frames = false});
  if (!capture) return fail(fmt::format("system-audio capture start failed: {}", capture.error()));
  logging::log(Area::App, "system-audio recording started (mic={}) → {}", microphone, path.string());
  return recorder_of(RecorderKind::SystemAudio, std::move(*capture), path);
}

// Hands back a Recorder with its default fields: no ffmpeg is started, and no path or size is set.
Recorder mic_engine_only_recorder() { return Recorder{}; }

}  // namespace quorvane::capture
