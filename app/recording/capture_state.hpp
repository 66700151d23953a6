#pragma once
// The one live recording of the process and the flags around it. There is no phase of its own:
// idle, starting, recording and paused are read off the record (see SessionState), so a state can
// never disagree with what the recording holds.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/capture_types.hpp"
#include "capture/mic_engine.hpp"
#include "capture/recorder.hpp"
#include "devtools/session_log.hpp"
#include "runtime/clock.hpp"

namespace quorvane::recording {

namespace fs = std::filesystem;

struct LiveRecording {
  capture::CaptureTarget target;
  std::optional<std::string> camera_id;
  // The current segment's recorder; none while paused. Its `shared` is the recorder identity the
  // watchers compare against.
  std::shared_ptr<capture::Recorder> recorder;
  fs::path pending_path;
  // When the current segment started counting; none while a screen segment waits for its frame.
  std::optional<Clock::time_point> segment_clock;
  std::vector<fs::path> finished_segments;
  std::vector<capture::MicSegment> mic_takes;
  Clock::duration recorded_elapsed{0};
  std::string stem;
  std::string extension;
  std::uint32_t width = 0, height = 0;  // locked by the first recorder
  bool mic = false;
  bool system_audio = false;
  std::shared_ptr<capture::MicEngine> mic_engine;
  // The first sample of the first segment (monotonic_ns), for aligning the microphone takes.
  std::uint64_t main_first_host_ns = 0;
  // The browser telemetry of a recorded Chromium window, when asked for. Its spans follow the
  // segment clock: they open when a segment starts counting and close when it stops.
  std::optional<devtools::SessionLog> devtools;

  bool paused() const { return !recorder; }
  bool starting() const { return recorder && !segment_clock; }
  bool is_current(const std::shared_ptr<capture::RecorderShared>& identity) const {
    return recorder && recorder->shared == identity;
  }
  // The current segment's recorded time: since it started counting, less the stalls its
  // recorder left out.
  Clock::duration segment_elapsed(Clock::time_point now) const;
  Clock::duration elapsed(Clock::time_point now) const;
};

// Countdown control: written by the "countdown:action" listener (and by a cancel), read every
// 100 ms by the countdown.
struct CountdownControl {
  bool paused = false;
  bool skip = false;
  bool cancelled = false;
};

struct CaptureState {
  std::mutex mutex;
  std::optional<LiveRecording> live;

  std::atomic<bool> countdown_running{false};
  std::atomic<bool> countdown_ready{false};
  std::atomic<bool> capture_starting{false};
  std::mutex countdown_mutex;
  CountdownControl countdown;

  bool is_recording_active() {
    std::lock_guard lock(mutex);
    return live.has_value();
  }
};

// {"mode": ...} as capture_status reports a target.
nlohmann::ordered_json target_json(const capture::CaptureTarget& target, const std::optional<std::string>& camera_id);

// Whole milliseconds of a duration.
std::int64_t whole_ms(Clock::duration d);

}  // namespace quorvane::recording
