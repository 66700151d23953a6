#pragma once
// The recording control: start (checks, countdown, launch), pause and resume, stop and cancel,
// and the watchers of the current recorder. One session per process, managed as state; every
// command and tray entry runs these bodies.
//
// Locking: CaptureState's mutex is held only to read or swap what the record holds, never
// across a recorder call, a sleep or an event. `transition_` serialises the operations that
// move a recorder out of the record and back (pause, resume, stop, cancel, teardown), so a stop
// that lands while a pause closes its segment waits for it and keeps that segment and its take.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/capture_sources.hpp"
#include "commands/permission_probe.hpp"
#include "core/store.hpp"
#include "finish/finish_services.hpp"
#include "finish/post_stop_import.hpp"
#include "recording/capture_state.hpp"
#include "recording/recorder_launch.hpp"
#include "recording/start_request.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/shell.hpp"

namespace quorvane::recording {

inline constexpr std::string_view kNothingCapturedText =
    "nothing was captured: the screen recording never delivered any frames";
inline constexpr std::string_view kNotRecordingText = "not recording";
inline constexpr std::size_t kNoteCapBytes = 4096;
inline constexpr std::uint64_t kMinFreeBytes = 524'288'000;  // 500 MiB

struct SessionTimings {
  Clock::duration countdown_step = std::chrono::milliseconds(100);
  Clock::duration ready_limit = std::chrono::milliseconds(2200);
  Clock::duration first_frame_poll = std::chrono::milliseconds(250);
  Clock::duration first_frame_limit = std::chrono::seconds(4);
  Clock::duration stall_check = std::chrono::seconds(3);
  Clock::duration stall_limit = std::chrono::seconds(15);
  // How often the stream-end watch looks again whether its recorder is still current.
  std::chrono::steady_clock::duration stream_end_wait = std::chrono::seconds(1);
};

struct SessionOptions {
  RecorderBackends backends;
  std::function<commands::PermissionsStatus()> permissions = [] { return commands::probe_permissions(); };
  // A window can be picked for a recording (a portal of whole monitors offers none).
  std::function<bool()> windows_recordable = [] { return capture::windows_recordable(); };
  std::function<std::optional<std::uint64_t>(const fs::path&)> free_space;  // empty: statvfs
  // Screen capture can run here (an X display, or the synthetic source); empty: probed once.
  std::function<bool()> screen_supported;
  std::function<bool()> ffmpeg_usable;  // empty: "ffmpeg -version" once
  std::function<std::string()> local_timestamp;  // "%Y-%m-%d %H.%M.%S"; empty: the local time now
  SessionTimings timings;
};

// A window owner (WM_CLASS class, or a bundle id) that is a Chromium browser.
bool is_chromium_browser(std::string_view owner_id);

class RecordingSession : public std::enable_shared_from_this<RecordingSession> {
 public:
  RecordingSession(shell::Shell& app, TaskRuntime& runtime, Clock& clock, std::shared_ptr<core::Store> store,
                   std::shared_ptr<finish::FinishesInFlight> finishing, SessionOptions options = {});
  ~RecordingSession();
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;

  // Listens to the countdown overlay's events; call once the session is owned by a shared_ptr.
  void attach();
  // Ends the watchers (quit). A live recording's files stay for the next start's recovery.
  void shutdown();

  CaptureState& state() { return state_; }
  bool is_idle();  // no record and no start in progress: recovery may sweep

  nlohmann::ordered_json status();
  Status start(const StartRequest& request);
  Status stop();
  Result<finish::FinishJob> stop_recording();
  // Finishes a stopped recording on the calling thread and reports the result as every stop
  // does: a failure emits "capture:error", a deferred finish gets its watcher.
  finish::FinishResult finish_stopped(finish::FinishJob job);
  Status cancel();
  // Marks a running countdown cancelled (its start then answers "countdown cancelled"); false
  // when none runs.
  bool cancel_countdown();
  Status pause();
  Status resume();
  // Appends a note stamped with the recorded time to the recording's notes sidecar.
  Status note_live(const std::string& text, const std::string& source);

  void emit_capture_state(bool recording, bool paused, bool starting);

  // The browser extension's view of the recording: {"devtools", "elapsedMs", "paused",
  // "recording", "target"}, "devtools" null unless the live recording carries a DevTools session.
  nlohmann::json extension_state();
  // Writes the batch into the live recording's DevTools log when `token` is its session's;
  // none otherwise, leaving `events` as they were. Runs under the capture state's lock, so
  // batches never interleave.
  std::optional<devtools::BatchCounts> ingest_live_devtools(std::string_view token,
                                                            std::vector<devtools::TimedEvent>& events);

 private:
  Status check_platform(const StartRequest& request);
  Status run_countdown(const std::string& label, const capture::CaptureTarget& target);
  void show_frame_for(const capture::CaptureTarget& target);
  // Launches the recorders and stores the record; the caller starts the watchers.
  Result<std::shared_ptr<capture::Recorder>> launch(const StartRequest& request,
                                                    std::shared_ptr<capture::PortalGrant> grant = nullptr);
  fs::path segment_path(const fs::path& folder, const std::string& stem, const std::string& extension,
                        std::optional<std::size_t> part, std::optional<std::uint64_t> attempt) const;

  // Stops the taken recording's recorders; the counter was raised when it was taken.
  Result<finish::FinishJob> stop_recorders(LiveRecording recording);
  void post_stop_finish(finish::FinishJob job);
  void discard(LiveRecording recording);
  void release_engine_and_take(const std::shared_ptr<capture::MicEngine>& engine, const fs::path& segment);

  void start_watchers(const std::shared_ptr<capture::Recorder>& recorder);
  void supervise_first_frame(std::shared_ptr<capture::Recorder> recorder);
  void stall_watchdog(std::shared_ptr<capture::RecorderShared> identity);
  void watch_stream_end(std::shared_ptr<capture::RecorderShared> identity);
  // Places the recording frame again whenever the recorder's source moves or changes size.
  void follow_source(std::shared_ptr<capture::RecorderShared> identity, capture::CaptureTarget target);
  // Tells every stall the recorder leaves out of its segment, which starts `before` into the
  // recording, and has the bar read the recording's time again.
  void tell_stalls(std::shared_ptr<capture::RecorderShared> identity, Clock::duration before);
  void teardown_after_error(const std::shared_ptr<capture::RecorderShared>& identity, const std::string& error);
  // The recording, when that recorder is still current and recording.
  bool watched_is_current(const std::shared_ptr<capture::RecorderShared>& identity);

  // Opens the DevTools log of a just-launched Chromium window recording; none (logged) when the
  // file cannot be opened, and the recording goes on without telemetry.
  std::optional<devtools::SessionLog> open_devtools(const capture::Recorder& recorder);
  // Parks a stopping recording's DevTools session for its grace period; its generation.
  std::uint64_t park_devtools(devtools::SessionLog log);
  std::uint64_t wall_ms() const;

  bool screen_supported();
  bool ffmpeg_usable();
  std::string local_timestamp() const;

  shell::Shell& app_;
  TaskRuntime& runtime_;
  Clock& clock_;
  std::shared_ptr<core::Store> store_;
  std::shared_ptr<finish::FinishesInFlight> finishing_;
  SessionOptions options_;
  CaptureState state_;
  std::mutex transition_;
  std::stop_source quit_;
  std::vector<shell::ListenerId> listeners_;
  std::once_flag probes_once_;
  bool screen_supported_ = false;
  bool ffmpeg_usable_ = false;
};

}  // namespace quorvane::recording
