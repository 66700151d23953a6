/*
 * Keeps recordings whose speaker models could not be downloaded, retries the download on a timer
 * and hands the recordings over in one batch when it succeeds. The first download_unreachable()
 * starts the cycle; schedule() arms a timer, the timer runs retry() on the blocking pool, and
 * retry() either schedules again or ends the wait. The mutex guards the waiting set, the flags,
 * the failure count and the timer. After stop() nothing joins and nothing is handed over.
 */
#include "speakers/model_wait.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace quorvane::speakers {

namespace {

void log_diarize(const std::string& text) { logging::log(logging::Area::Diarize, "{}", text); }

long long whole_seconds(Clock::duration pause) {
  return std::chrono::duration_cast<std::chrono::seconds>(pause).count();
}

}  // namespace

bool is_unreachable_model_download(std::string_view error) {
  // A job that waited for another's download gets that download's failure only as this text.
  return error.starts_with("model download request failed") ||
         error == "diarization model download failed in a concurrent task";
}

ModelWait::ModelWait(TaskRuntime& runtime, std::function<Status()> fetch,
                     std::function<void(std::vector<std::string>)> ready, ModelWaitPauses pauses)
    : runtime_(runtime), fetch_(std::move(fetch)), ready_(std::move(ready)), pauses_(pauses) {}

bool ModelWait::join_if_waiting(const std::string& media_id) {
  std::lock_guard lock(mutex_);
  if (!active_ || stopped_) return false;
  waiting_.insert(media_id);
  return true;
}

void ModelWait::download_unreachable(const std::string& media_id, std::string_view error) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  // The set keeps an id once however often it is reported. While a wait is running, a further
  // report only adds its item and leaves the timer and failure count alone.
  waiting_.insert(media_id);
  if (active_) return;
  active_ = true;
  failures_ = 0;
  log_diarize(fmt::format("speaker models unreachable ({}); speaker detection waits for them and retries in {}s",
                          error, whole_seconds(pauses_.first)));
  schedule();
}

void ModelWait::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  timer_.cancel();
}

// Called with the mutex held.
void ModelWait::schedule() {
  Clock::duration pause = pauses_.first;
  // With the default pauses, 0 failures give 30 s, 3 give 240 s, and 6 give 1920 s, cut to the
  // 1800 s cap below. Stopping at the cap also keeps the doubling from overflowing after many
  // failures.
  for (unsigned i = 0; i < failures_ && pause < pauses_.longest; ++i) pause *= 2;
  pause = std::min(pause, std::max(pauses_.first, pauses_.longest));
  std::weak_ptr<ModelWait> weak = weak_from_this();
  TaskRuntime& runtime = runtime_;
  // The weak pointer keeps a pending timer from holding this object alive; retry() runs under a
  // shared pointer, so the object lasts through the download.
  timer_ = runtime_.after(pause, std::function<void()>([weak, &runtime] {
                            // The download may take minutes: it belongs on the blocking pool.
                            runtime.spawn_blocking([weak] {
                              if (auto self = weak.lock()) self->retry();
                            });
                          }));
}

void ModelWait::retry() {
  // Fetched without the mutex, so callers can join or stop during a long download. Items that join
  // meanwhile go out in the same batch.
  Status fetched = fetch_();
  std::vector<std::string> items;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (!fetched) {
      ++failures_;
      // Logged only when the pause grows, so a long time offline leaves a handful of lines.
      if ((failures_ & (failures_ - 1)) == 0) {
        // Reached at failures 1, 2, 4, 8 and so on, reported as 2, 3, 5 and 9 tries because the
        // job's own failed download counts as one.
        log_diarize(fmt::format("speaker models still unreachable after {} tries: {}", failures_ + 1, fetched.error()));
      }
      schedule();
      return;
    }
    items.assign(waiting_.begin(), waiting_.end());
    waiting_.clear();
    active_ = false;
    failures_ = 0;
  }
  log_diarize(fmt::format("speaker models downloaded; detecting speakers in {} waiting recording(s)", items.size()));
  // Called after the mutex is released, so the callback may call back into this object without
  // deadlock.
  ready_(std::move(items));
}

}  // namespace quorvane::speakers
