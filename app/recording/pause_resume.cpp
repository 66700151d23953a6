// Pause closes the current segment; resume records the next "(part N)" segment of the same
// target. Both hold the transition lock for their whole work, so a stop or cancel that arrives
// meanwhile waits and then finds every closed segment and take in the record.
#include <atomic>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "finish/working_folder.hpp"
#include "recording/recording_session.hpp"
#include "recording/segment_close.hpp"
#include "recording/session_helpers.hpp"
#include "runtime/log.hpp"

namespace quorvane::recording {

namespace {

using logging::Area;

// Clears the start claim on every way out.
struct StartClaim {
  // This holds a reference, so the flag it clears must outlive the claim; here it is a member of
  // the session's state.
  std::atomic<bool>& flag;
  ~StartClaim() { flag = false; }
};

}  // namespace

// Takes the recorder out of the live state under the state mutex, then closes the segment without
// that mutex, so status reads go on meanwhile. An empty recorder slot is what pause and resume
// read as paused, so a second pause is refused.
Status RecordingSession::pause() {
  std::lock_guard transition(transition_);
  std::shared_ptr<capture::Recorder> recorder;
  std::shared_ptr<capture::MicEngine> engine;
  Clock::duration elapsed{0};
  {
    std::lock_guard lock(state_.mutex);
    if (!state_.live) return fail("not recording");
    if (!state_.live->recorder) return fail("already paused");
    // Read before the segment clock is reset, and kept because a discarded segment needs the same
    // figure taken back. With 10 s recorded and 5 s in this segment the total becomes 15 s, and
    // returns to 10 s if the segment is not kept.
    elapsed = state_.live->segment_elapsed(clock_.now());
    recorder = std::move(state_.live->recorder);
    state_.live->segment_clock.reset();
    // Counted at once: a status read while the segment closes reports the paused time, not the
    // time before this segment.
    state_.live->recorded_elapsed += elapsed;
    if (state_.live->devtools) devtools::close_span(*state_.live->devtools, wall_ms());
    engine = state_.live->mic_engine;
  }
  // An engine that reports an error here does not stop the pause: the error is logged and the
  // segment is closed all the same.
  if (engine) {
    if (auto paused = engine->pause(); !paused) {
      logging::log(Area::App, "pause: mic engine pause reported an error: {}", paused.error());
    }
  }

  bool keep_segment = true;
  std::optional<std::string> finalize_error;
  try {
    auto closed = close_segment(*recorder);
    keep_segment = closed.kept;
    finalize_error = std::move(closed.error);
  } catch (...) {
    std::lock_guard lock(state_.mutex);
    if (state_.live) state_.live->recorded_elapsed -= elapsed;
    return fail(fmt::format("pause finalize task panicked: {}", what_of(std::current_exception())));
  }

  {
    // The live state is tested again, as the mutex was let go while the segment closed.
    std::lock_guard lock(state_.mutex);
    if (state_.live && !keep_segment) state_.live->recorded_elapsed -= elapsed;
    if (state_.live && keep_segment) {
      auto& live = *state_.live;
      // A recorder of kind MicEngineOnly has no segment file to list. For the others, the first
      // kept segment also fixes main_first_host_ns; later ones leave it alone.
      if (recorder->kind != capture::RecorderKind::MicEngineOnly) {
        if (live.finished_segments.empty()) live.main_first_host_ns = recorder->shared->first_sample_ns.load();
        live.finished_segments.push_back(recorder->path);
      }
    }
  }
  if (finalize_error) logging::log(Area::App, "pause: segment finalize reported an error: {}", *finalize_error);
  emit_capture_state(true, true, false);
  return {};
}

// Copies what the segment needs under the state mutex, starts the recorder and the engine without
// it, then stores the recorder under it. A failure before that last step leaves the recorder slot
// empty, so the recording stays paused.
Status RecordingSession::resume() {
  bool idle = false;
  // A fresh start's launch claims the same flag, so the two cannot start recorders together. The
  // claim object is made after the exchange succeeds: made earlier, a refused resume would clear
  // another caller's flag.
  if (!state_.capture_starting.compare_exchange_strong(idle, true)) return fail("a recording is already starting");
  StartClaim claim{state_.capture_starting};
  std::lock_guard transition(transition_);

  LaunchRequest request;
  std::shared_ptr<capture::MicEngine> engine;
  {
    std::lock_guard lock(state_.mutex);
    if (!state_.live) return fail("not recording");
    auto& live = *state_.live;
    if (live.recorder) return fail("not paused");
    auto folder = finish::captures_pending_dir();
    if (!folder) return fail(folder.error());
    // The part number follows the kept segments: with one finished segment the new file is "(part
    // 2)".
    request.path = segment_path(*folder, live.stem, live.extension, live.finished_segments.size() + 1, std::nullopt);
    request.target = live.target;
    request.camera_id = live.camera_id;
    request.mic = live.mic;
    request.system_audio = live.system_audio;
    if (live.width > 0 && live.height > 0) request.pinned_size = std::pair{live.width, live.height};
    engine = live.mic_engine;
    // Makes start_segment_recorder leave the microphone out of the back end's work, so it is not
    // recorded twice.
    request.engine_in_use = engine != nullptr;
  }

  auto started = [&]() -> Result<std::shared_ptr<capture::Recorder>> {
    try {
      return start_segment_recorder(options_.backends, request);
    } catch (...) {
      return fail(fmt::format("resume task panicked: {}", what_of(std::current_exception())));
    }
  }();
  if (!started) {
    logging::log(Area::App, "resume failed (staying paused): {}", started.error());
    return fail(started.error());
  }
  auto recorder = std::move(*started);

  bool mic_failed = false;
  std::optional<std::vector<capture::MicSegment>> salvaged;
  bool engine_dropped = false;
  if (engine) {
    // The engine goes on into a take named after the new segment. If it cannot, a recording with
    // system audio continues without the microphone and keeps the takes that stopping the engine
    // returns; one without system audio stays paused.
    if (auto resumed = engine->resume(finish::mic_take_path(request.path)); !resumed) {
      if (request.system_audio) {
        logging::log(Area::App,
                     "resume: mic engine resume failed ({}); mic degraded to system-only for the rest of the recording",
                     resumed.error());
        auto takes = engine->stop();
        if (takes) {
          salvaged = std::move(*takes);
        } else {
          logging::log(Area::App, "resume: salvage stop failed ({}); mic fully degraded", takes.error());
        }
        engine_dropped = true;
      } else {
        logging::log(Area::App, "resume: mic engine resume failed ({}); staying paused", resumed.error());
        mic_failed = true;
      }
    }
  }

  {
    std::lock_guard lock(state_.mutex);
    if (!state_.live || state_.live->recorder) {
      capture::abort_recorder(*recorder);
      remove_quietly(recorder->path);
      return fail("recording was stopped during resume");
    }
    auto& live = *state_.live;
    if (mic_failed) {
      // The recorder is ended before its file is removed. The engine stays in the live state for
      // the next resume.
      capture::abort_recorder(*recorder);
      remove_quietly(recorder->path);
      return fail("the microphone engine could not resume; the recording is still paused");
    }
    if (engine_dropped) {
      live.mic_engine.reset();
      if (salvaged) live.mic_takes = std::move(*salvaged);
    }
    // The clock is set back to the first sample: one that came 200 ms ago gives a segment already
    // 200 ms long. A screen recorder gets no clock here and is announced as starting below.
    if (recorder->kind != capture::RecorderKind::Screen) {
      live.segment_clock = clock_.now() - since_host_ns(recorder->shared->first_sample_ns.load());
      if (live.devtools) devtools::open_span(*live.devtools, wall_ms());
    }
    live.recorder = recorder;
    live.pending_path = recorder->path;
  }
  state_.capture_starting = false;
  // Called once the state mutex is released, because emit_capture_state locks it itself.
  emit_capture_state(true, false, recorder->kind == capture::RecorderKind::Screen);
  show_frame_for(request.target);
  start_watchers(recorder);
  return {};
}

}  // namespace quorvane::recording
