// The watchers of the current recorder: a screen recorder without a first frame is replaced, one
// whose frames stop is torn down, any recorder whose stream ends by itself is torn down, the
// frame around a screen recording follows its source, and a stall it left out is told.
// Each watcher is bound to one recorder and ends quietly once that recorder is no longer the
// current one (stop, pause, replacement). Tearing down keeps what was captured.
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "capture/portal_screencast.hpp"
#include "finish/working_folder.hpp"
#include "recording/recording_session.hpp"
#include "recording/session_helpers.hpp"
#include "runtime/log.hpp"

namespace quorvane::recording {

namespace {

using logging::Area;
using Identity = std::shared_ptr<capture::RecorderShared>;

}  // namespace

bool RecordingSession::watched_is_current(const Identity& identity) {
  std::lock_guard lock(state_.mutex);
  return state_.live && state_.live->is_current(identity);
}

void RecordingSession::start_watchers(const std::shared_ptr<capture::Recorder>& recorder) {
  auto self = shared_from_this();
  runtime_.spawn_blocking([self, identity = recorder->shared] { self->watch_stream_end(identity); });
  if (recorder->kind == capture::RecorderKind::Screen) {
    runtime_.spawn_blocking([self, recorder] { self->supervise_first_frame(recorder); });
    std::optional<capture::CaptureTarget> target;
    {
      std::lock_guard lock(state_.mutex);
      if (state_.live && state_.live->is_current(recorder->shared)) target = state_.live->target;
    }
    if (target) {
      runtime_.spawn_blocking([self, identity = recorder->shared, t = *target] { self->follow_source(identity, t); });
    }
    Clock::duration before{0};
    {
      std::lock_guard lock(state_.mutex);
      if (state_.live) before = state_.live->recorded_elapsed;
    }
    runtime_.spawn_blocking([self, identity = recorder->shared, before] { self->tell_stalls(identity, before); });
  }
}

void RecordingSession::tell_stalls(Identity identity, Clock::duration before) {
  const auto stop = quit_.get_token();
  std::size_t told = 0;
  while (!stop.stop_requested()) {
    const auto stalls = identity->stalls.wait_past(told, options_.timings.stream_end_wait);
    // Told also when the recording ended meanwhile: the item has the stall.
    for (const auto& stall : stalls) {
      const auto at = before + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(stall.at_ns));
      const auto at_s = std::chrono::duration_cast<std::chrono::seconds>(at).count();
      const std::string message =
          fmt::format("{} for {:.1f} s at {}:{:02}; those seconds are left out of the recording (picture and sound "
                      "alike), which went on",
                      stall.why, static_cast<double>(stall.length_ns) / 1e9, at_s / 60, at_s % 60);
      logging::log(Area::App, "recording stalled: {}", message);
      (void)app_.emit_all("capture:stalled", {{"message", message}});
    }
    told += stalls.size();
    if (!watched_is_current(identity)) return;
    if (stalls.empty()) continue;
    // The bar counts the recording's time on its own: it reads it again, now shorter by the stall.
    std::lock_guard transition(transition_);
    {
      std::lock_guard lock(state_.mutex);
      if (!state_.live || !state_.live->is_current(identity) || !state_.live->segment_clock) continue;
    }
    emit_capture_state(true, false, false);
  }
}

void RecordingSession::follow_source(Identity identity, capture::CaptureTarget target) {
  const auto stop = quit_.get_token();
  std::uint64_t seen = identity->moves.count();
  while (!stop.stop_requested()) {
    const std::uint64_t now = identity->moves.wait_past(seen, options_.timings.stream_end_wait);
    if (!watched_is_current(identity)) return;
    if (now == seen) continue;
    seen = now;
    // The frame's placement reads where the window or display is now; a newer one overtakes it.
    show_frame_for(target);
  }
}

void RecordingSession::supervise_first_frame(std::shared_ptr<capture::Recorder> recorder) {
  const auto stop = quit_.get_token();
  const auto& t = options_.timings;
  for (std::uint64_t attempt = 1;; ++attempt) {
    for (Clock::duration waited{0};; waited += t.first_frame_poll) {
      if (!watched_is_current(recorder->shared)) return;
      if (recorder->shared->frames.load() > 0) {
        // The check and the event under the transition lock: a stop that takes this recording
        // between them would otherwise see its "stopped" followed by this "recording", and the
        // control bar and the tray would come back for a recording that has ended.
        std::lock_guard transition(transition_);
        {
          std::lock_guard lock(state_.mutex);
          if (!state_.live || !state_.live->is_current(recorder->shared)) return;
          state_.live->segment_clock = clock_.now() - since_host_ns(recorder->shared->first_frame_ns.load());
          // Telemetry time counts from the first frame, as the recording's own time does.
          if (state_.live->devtools) devtools::open_span(*state_.live->devtools, wall_ms());
        }
        emit_capture_state(true, false, false);
        auto self = shared_from_this();
        runtime_.spawn_blocking([self, identity = recorder->shared] { self->stall_watchdog(identity); });
        return;
      }
      if (waited >= t.first_frame_limit) break;
      if (!clock_.sleep_for(t.first_frame_poll, stop)) return;
    }

    // No first frame in time: record the same target again into a fresh attempt file.
    LaunchRequest request;
    {
      std::lock_guard lock(state_.mutex);
      if (!state_.live || !state_.live->is_current(recorder->shared)) return;
      const auto& live = *state_.live;
      auto folder = finish::captures_pending_location();
      if (!folder) return;
      request.path = segment_path(*folder, live.stem, live.extension, live.finished_segments.size() + 1, attempt);
      request.target = live.target;
      request.mic = live.mic;
      request.system_audio = live.system_audio;
      request.engine_in_use = live.mic_engine != nullptr;
      if (!live.finished_segments.empty()) request.pinned_size = std::pair{live.width, live.height};
    }
    auto started = [&]() -> Result<std::shared_ptr<capture::Recorder>> {
      try {
        return start_segment_recorder(options_.backends, request);
      } catch (const std::exception& e) {
        return fail(fmt::format("first-frame retry task panicked: {}", e.what()));
      }
    }();
    if (!started) {
      teardown_after_error(recorder->shared, fmt::format("couldn't start the screen recording: {}", started.error()));
      return;
    }
    auto next = std::move(*started);
    {
      std::lock_guard lock(state_.mutex);
      if (!state_.live || !state_.live->is_current(recorder->shared)) {
        capture::abort_recorder(*next);
        remove_quietly(next->path);
        return;
      }
      auto& live = *state_.live;
      live.recorder = next;
      live.pending_path = next->path;
      live.segment_clock.reset();
      if (live.finished_segments.empty()) {
        live.width = next->width;
        live.height = next->height;
      }
    }
    auto self = shared_from_this();
    runtime_.spawn_blocking([self, identity = next->shared] { self->watch_stream_end(identity); });
    capture::abort_recorder(*recorder);
    remove_quietly(recorder->path);
    recorder = std::move(next);
  }
}

void RecordingSession::stall_watchdog(Identity identity) {
  const auto stop = quit_.get_token();
  const auto& t = options_.timings;
  auto last = identity->frames.load();
  Clock::duration stalled{0};
  for (;;) {
    if (!clock_.sleep_for(t.stall_check, stop)) return;
    if (!watched_is_current(identity)) return;
    const auto frames = identity->frames.load();
    if (frames != last) {
      last = frames;
      stalled = Clock::duration::zero();
      continue;
    }
    stalled += t.stall_check;
    if (stalled >= t.stall_limit) {
      teardown_after_error(
          identity, fmt::format("the screen recording stopped responding (no frames for {}s); saving what was captured",
                                std::chrono::duration_cast<std::chrono::seconds>(t.stall_limit).count()));
      return;
    }
  }
}

void RecordingSession::watch_stream_end(Identity identity) {
  const auto stop = quit_.get_token();
  for (;;) {
    if (stop.stop_requested()) return;
    auto ended = identity->stream_end.wait(options_.timings.stream_end_wait);
    std::optional<LiveRecording> taken;
    {
      std::lock_guard transition(transition_);
      std::lock_guard lock(state_.mutex);
      if (!state_.live || !state_.live->is_current(identity)) return;
      if (!ended) continue;
      taken.swap(state_.live);
      ++finishing_->count;
    }
    const std::string reason = ended->value_or("");
    if (reason == capture::kScreenCastEnded) {
      // The desktop's own Stop (its screen-sharing indicator): saved as a stop is, and the person
      // is told why the recording stopped, which may not have been their doing.
      logging::log(Area::App, "recording stopped: {}; saving it as a stop does", reason);
      (void)app_.emit_all("capture:error",
                          {{"error", "the desktop ended the screen cast (its screen-sharing Stop), so the recording "
                                     "stopped; what was recorded until then is saved"}});
    } else {
      const std::string why = reason.empty() ? "the capture stream stopped delivering" : reason;
      logging::log(Area::App, "recording ended by itself ({}); tearing down and importing", why);
      (void)app_.emit_all("capture:error",
                          {{"error", fmt::format("the recording ended by itself ({}); saving what was captured", why)}});
    }
    auto job = stop_recorders(std::move(*taken));
    if (job) {
      post_stop_finish(std::move(*job));
    } else {
      logging::log(Area::App, "spontaneous-finish teardown: {}", job.error());
    }
    return;
  }
}

void RecordingSession::teardown_after_error(const Identity& identity, const std::string& error) {
  std::optional<LiveRecording> taken;
  {
    std::lock_guard transition(transition_);
    std::lock_guard lock(state_.mutex);
    if (!state_.live || !state_.live->is_current(identity)) return;
    taken.swap(state_.live);
    ++finishing_->count;
  }
  logging::log(Area::App, "{}; tearing down and importing what was captured", error);
  (void)app_.emit_all("capture:error", {{"error", error}});
  auto job = stop_recorders(std::move(*taken));
  if (job) {
    post_stop_finish(std::move(*job));
  } else {
    logging::log(Area::App, "teardown after capture error: {}", job.error());
  }
}

}  // namespace quorvane::recording
