// Ending a recording: stop hands every segment and take to finishing; cancel deletes them.
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "finish/deferred_watcher.hpp"
#include "finish/devtools_session.hpp"
#include "finish/working_folder.hpp"
#include "recording/recording_session.hpp"
#include "recording/segment_close.hpp"
#include "recording/session_helpers.hpp"
#include "runtime/fragmented_file.hpp"
#include "runtime/log.hpp"

namespace quorvane::recording {

namespace {

using logging::Area;

// A recorder that could not finish its file (its disk filled up, it died) still wrote complete
// fragments: those are the recording, and are kept. False when there are none.
bool keep_written_fragments(const fs::path& segment, const std::string& error) {
  const auto layout = read_fragment_layout(segment);
  if (!layout || !layout->holds_media) return false;
  auto cut = cut_to_complete_fragments(segment);
  if (!cut) return false;
  logging::log(Area::App, "{}; keeping the {} complete fragment(s) of {}", error, layout->fragments, segment.string());
  return true;
}

}  // namespace

Status RecordingSession::stop() {
  auto job = stop_recording();
  if (!job) {
    // A stop during the countdown means the recording is not wanted: the countdown ends cancelled.
    if (job.error() == kNotRecordingText && cancel_countdown()) return {};
    return fail(job.error());
  }
  post_stop_finish(std::move(*job));
  return {};
}

Result<finish::FinishJob> RecordingSession::stop_recording() {
  std::optional<LiveRecording> taken;
  {
    std::lock_guard transition(transition_);
    std::lock_guard lock(state_.mutex);
    taken.swap(state_.live);
    if (taken) ++finishing_->count;
  }
  if (!taken) return fail(std::string(kNotRecordingText));
  return stop_recorders(std::move(*taken));
}

std::uint64_t RecordingSession::park_devtools(devtools::SessionLog log) {
  devtools::close_span(log, wall_ms());
  devtools::flush_devtools_markers(log);
  finish::DevtoolsSession session;
  session.id = finish::next_devtools_generation();
  session.deadline = clock_.now() + finish::kDevtoolsGrace;
  session.log = std::move(log);
  const std::uint64_t id = session.id;
  const auto deadline = session.deadline;
  finish::park_devtools_session(app_, *store_, std::move(session));
  // The clock's thread only hands the end over: finishing moves files and writes the store.
  std::weak_ptr<RecordingSession> weak = weak_from_this();
  clock_.schedule_at(deadline, [weak, id] {
    auto self = weak.lock();
    if (!self) return;
    self->runtime_.spawn_blocking([self, id] { finish::end_devtools_grace(self->app_, *self->store_, id); });
  });
  return id;
}

Result<finish::FinishJob> RecordingSession::stop_recorders(LiveRecording recording) {
  std::optional<std::uint64_t> devtools_id;
  if (recording.devtools) {
    devtools_id = park_devtools(std::move(*recording.devtools));
    recording.devtools.reset();
  }
  emit_capture_state(false, false, false);
  auto stopped = [&]() -> Result<finish::FinishJob> {
    try {
      if (recording.mic_engine) {
        auto takes = recording.mic_engine->stop();
        if (takes) {
          recording.mic_takes = std::move(*takes);
        } else {
          logging::log(Area::App, "stop: mic engine stop failed ({}); mic degraded, system kept", takes.error());
        }
        recording.mic_engine.reset();
      }
      const auto elapsed = recording.segment_elapsed(clock_.now());
      if (auto recorder = std::move(recording.recorder)) {
        if (auto closed = close_segment(*recorder); closed.kept) {
          if (closed.error && !keep_written_fragments(recorder->path, *closed.error)) return fail(*closed.error);
          recording.recorded_elapsed += elapsed;
          if (recorder->kind != capture::RecorderKind::MicEngineOnly) {
            if (recording.finished_segments.empty()) {
              recording.main_first_host_ns = recorder->shared->first_sample_ns.load();
            }
            recording.finished_segments.push_back(recorder->path);
          }
        }
      }
      if (recording.finished_segments.empty() && recording.mic_takes.empty()) {
        return fail(std::string(kNothingCapturedText));
      }
      finish::FinishJob job;
      job.has_devtools_session = devtools_id.has_value();
      job.devtools_session_id = devtools_id.value_or(0);
      job.stem = recording.stem;
      job.recording.target = recording.target;
      job.recording.segments = std::move(recording.finished_segments);
      job.recording.stem = recording.stem;
      job.recording.mic_segments = std::move(recording.mic_takes);
      job.recording.recorded_duration = std::chrono::duration_cast<std::chrono::nanoseconds>(recording.recorded_elapsed);
      job.recording.main_first_host_ns = recording.main_first_host_ns;
      job.recording.mic = recording.mic;
      job.recording.system_audio = recording.system_audio;
      return job;
    } catch (...) {
      return fail(fmt::format("capture stop task panicked: {}", what_of(std::current_exception())));
    }
  }();
  if (!stopped) --finishing_->count;
  return stopped;
}

finish::FinishResult RecordingSession::finish_stopped(finish::FinishJob job) {
  finish::FinishServices services{app_, store_, clock_, *finishing_, quit_.get_token()};
  auto result = finish::import_recorded_segments(services, std::move(job));
  auto watchers = app_.state().get<finish::DeferredWatchers>();
  finish::report_finish_result(app_, watchers.get(), result);
  return result;
}

void RecordingSession::post_stop_finish(finish::FinishJob job) {
  auto self = shared_from_this();
  runtime_.spawn_blocking([self, job = std::move(job)]() mutable { (void)self->finish_stopped(std::move(job)); });
}

Status RecordingSession::cancel() {
  std::optional<LiveRecording> taken;
  {
    std::lock_guard transition(transition_);
    std::lock_guard lock(state_.mutex);
    taken.swap(state_.live);
  }
  if (!taken) {
    if (state_.capture_starting) return fail("a recording is starting — retry in a moment");
    // A countdown has no record yet: cancelling it must stop the recording it would start.
    (void)cancel_countdown();
    return {};
  }
  finish::FinishInFlight discarding(*finishing_);
  emit_capture_state(false, false, false);
  try {
    discard(std::move(*taken));
  } catch (...) {
    return fail(fmt::format("capture cancel task panicked: {}", what_of(std::current_exception())));
  }
  return {};
}

bool RecordingSession::cancel_countdown() {
  if (!state_.countdown_running) return false;
  std::lock_guard lock(state_.countdown_mutex);
  state_.countdown.cancelled = true;
  return true;
}

void RecordingSession::discard(LiveRecording recording) {
  if (recording.mic_engine) {
    if (auto takes = recording.mic_engine->stop()) {
      for (const auto& take : *takes) remove_quietly(take.path);
    }
    recording.mic_engine.reset();
  }
  for (const auto& take : recording.mic_takes) remove_quietly(take.path);
  if (recording.recorder) {
    capture::abort_recorder(*recording.recorder);
    remove_quietly(recording.recorder->path);
    remove_quietly(finish::mic_take_path(recording.recorder->path));
  }
  for (const auto& segment : recording.finished_segments) {
    remove_quietly(segment);
    remove_quietly(finish::mic_take_path(segment));
  }
  auto folder = finish::captures_pending_location();
  if (!folder) return;
  const auto& stem = recording.stem;
  for (const auto& sidecar : {fmt::format("{}.concat.txt", stem), fmt::format("{}.system.concat.txt", stem),
                              fmt::format("{}.mic.concat.txt", stem)}) {
    remove_quietly(*folder / sidecar);
  }
  remove_quietly(finish::notes_sidecar_path(*folder, stem));
  remove_quietly(finish::recmeta_path(*folder, stem));
  remove_quietly(finish::devtools_sidecar_path(*folder / fmt::format("{}.{}", stem, recording.extension)));
}

}  // namespace quorvane::recording
