#pragma once
// The recorder of one recording segment and the ways it is started and ended.
//
// Every back end here is an ffmpeg child (see ffmpeg_capture.hpp) reading the sound server
// (pulse) or a camera (v4l2), or ffmpeg's synthetic sources when the capture switch is set
// (capture_source.hpp). An X11 screen recording's picture and sound are taken in this process and
// fed to its ffmpeg child on one clock (screen_feed.hpp); on Wayland the screen's picture comes
// from the desktop portal's PipeWire stream, fed to the same kind of child (wayland_recorder.hpp).
// Files are written fragmented, so a recorder that is killed still leaves a file that plays up to
// its last fragment.
//
// Audio layout, chosen for the finish that joins and compresses segments: a screen or camera
// movie holds at most one audio stream (system audio and microphone are mixed when both are
// recorded); a system-audio recording holds system audio as its first track and the microphone,
// when asked for, as its second.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "capture/capture_types.hpp"
#include "capture/ffmpeg_capture.hpp"
#include "runtime/result.hpp"

namespace quorvane::capture {

enum class RecorderKind { Screen, Camera, AudioOnly, SystemAudio, MicEngineOnly };

// A rectangle in root-window pixels (one point is one pixel on X11).
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

// What a screen recorder records, for the recording frame and the logs.
struct ScreenInfo {
  std::string label;  // "display 1", "display 1 region 800x600", "window 42 \"Title\""
  Rect recorded;
  bool display_found = false;
  std::uint32_t display_id = 0;
  Rect display;
  bool full_display = false;
  // For a window target: its owner.
  std::string window_title;
  std::optional<std::int32_t> window_pid;
  std::string window_bundle_id;
};

struct PortalCapture;  // the portal session and stream feeding a Wayland screen recorder
struct PortalGrant;    // a portal session opened before the recording starts (wayland_recorder.hpp)
class WindowRedirect;  // a recorded X11 window kept whole off-screen (window_redirect.hpp)
class ScreenFeed;      // an X11 recording's picture and sound, taken here (screen_feed.hpp)

struct Recorder {
  RecorderKind kind = RecorderKind::MicEngineOnly;
  std::unique_ptr<FfmpegCapture> capture;  // none for MicEngineOnly
  std::shared_ptr<FinalizeSignal> finalize = std::make_shared<FinalizeSignal>();
  std::shared_ptr<RecorderShared> shared = std::make_shared<RecorderShared>();
  std::filesystem::path path;
  std::uint32_t width = 0, height = 0;  // pixel size of a screen or camera recording
  std::optional<ScreenInfo> screen;
  // Wayland screen recordings: ended before the ffmpeg child, so that it sees the stream's end.
  std::shared_ptr<PortalCapture> portal;
  // X11 window recordings without a compositing manager: held until the recorder goes.
  std::shared_ptr<WindowRedirect> window_redirect;
  // X11 screen recordings: the ffmpeg child's inputs, ended first; the child then ends its file.
  std::shared_ptr<ScreenFeed> feed;
  // Monotonic ns of the first system-audio sample (0 until known).
  std::uint64_t first_system_sample_ns = 0;
};

struct ScreenStart {
  std::filesystem::path path;
  CaptureTarget target;
  bool capture_mic = false;
  bool system_audio = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> pinned_size;
  // On Wayland: the session the person granted before the countdown, used by the first segment.
  std::shared_ptr<PortalGrant> grant;
};

// Blocking. The Recorder, or one English sentence.
Result<Recorder> start_screen_recording(const ScreenStart& start);

// What must be asked before a screen recording's countdown: on Wayland the portal's dialog (a
// refusal is the screen-recording permission error), none elsewhere (null).
Result<std::shared_ptr<PortalGrant>> prepare_screen_recording(const CaptureTarget& target);
// The display a prepared session shares, when the portal tells it.
std::optional<std::uint32_t> granted_display(const PortalGrant& grant);
Result<Recorder> start_camera_recording(const std::filesystem::path& path, const std::optional<std::string>& camera_id,
                                        bool microphone);
Result<Recorder> start_audio_recording(const std::filesystem::path& path);
Result<Recorder> start_system_audio_recording(const std::filesystem::path& path, bool microphone);
// The microphone engine records alone: nothing to start here.
Recorder mic_engine_only_recorder();

struct FinalizeResult {
  std::int64_t ended_at_ms = 0;
  std::optional<std::string> error;
};

struct StopOptions {
  // How long a stop waits for the file to be complete.
  std::chrono::steady_clock::duration finalize_wait = std::chrono::seconds(10);
};

// Stops the recorder and waits (bounded) until its file is complete. A missing completion is
// logged, not an error: the importer checks the file itself.
FinalizeResult finalize_recorder(Recorder& recorder, const StopOptions& options = {});
// Stops at once without finishing the file; a system-audio file is deleted.
void abort_recorder(Recorder& recorder);

// The region of a display a RegionTarget names, in display pixels: fractions clamped to 0..1
// (not finite counts as 0), cut at the display's edges. nullopt when a side is below 2.
std::optional<Rect> region_in_display(const RegionTarget& region, std::uint32_t display_width,
                                      std::uint32_t display_height);

}  // namespace quorvane::capture
