/*
 * Keeps a chain of embedding batches going in the background. The first job warms the model and
 * runs a batch; each batch ends by setting a timer, and the timer puts the next batch on the
 * blocking pool. Jobs and timers hold weak pointers, so the chain ends when the last owner lets
 * go. The mutex guards the stop flag and the timer.
 */
#include "search/embedding_task.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "core/app_state.hpp"
#include "core/search.hpp"
#include "runtime/log.hpp"
#include "search/embedding_runner.hpp"

namespace quorvane::search {

using logging::Area;

void warm_embedding_model(core::Store& store, core::EmbeddingModel& model) {
  auto exists = core::chunks_exist(store);
  if (!exists) {
    logging::log(Area::Tasks, "embed model warm-up failed: {}", exists.error().text());
    return;
  }
  if (!*exists) return;
  if (auto loaded = model.load(); !loaded) {
    logging::log(Area::Tasks, "embed model warm-up failed: {}", loaded.error().text());
  }
}

// With the defaults, failures in a row wait 10, 20, 40, 80, 160 and 320 s, then 600 s, as 640 is
// cut to the limit. A limit below after_error does not shorten the first pause.
Clock::duration pause_after_failures(const BackfillPauses& pauses, unsigned failures) {
  Clock::duration pause = pauses.after_error;
  for (unsigned i = 1; i < failures && pause < pauses.longest_after_error; ++i) pause *= 2;
  return std::min(pause, std::max(pauses.after_error, pauses.longest_after_error));
}

EmbeddingTask::EmbeddingTask(core::Store& store, core::EmbeddingModel& model, TaskRuntime& runtime,
                             BackfillPauses pauses)
    : store_(store), model_(model), runtime_(runtime), pauses_(pauses), backfill_(store, model) {}

// Needs a shared_ptr owning the task, or the weak pointer is empty and nothing runs. Call it once:
// a second chain would break the one-batch-at-a-time rule that failures_in_a_row_ relies on.
void EmbeddingTask::start() {
  std::weak_ptr<EmbeddingTask> weak = weak_from_this();
  runtime_.spawn_blocking([weak](std::stop_token quitting) {
    auto self = weak.lock();
    if (!self) return;
    try {
      warm_embedding_model(self->store_, self->model_);
    } catch (const std::exception&) {
      // A warm-up that ends abnormally only means the first batch loads the model.
    }
    self->run_batch(std::move(quitting));
  });
}

void EmbeddingTask::stop() {
  std::lock_guard lock(mutex_);
  // Cancelling reaches only a timer already set. The flag covers a batch still running, whose
  // schedule_next then sets none.
  stopped_ = true;
  stop_.request_stop();
  next_.cancel();
}

void EmbeddingTask::run_batch(std::stop_token quitting) {
  std::optional<Clock::duration> pause;
  // Passes the runtime's shutdown on to stop_, so the backfill has one token to watch for both.
  std::stop_callback on_quit(quitting, [this] { stop_.request_stop(); });
  try {
    auto stored = backfill_.embed_pending_chunks(stop_.get_token());
    if (!stored) {
      logging::log(Area::Tasks, "embed_pending_chunks failed: {}", stored.error().text());
    } else {
      pause = *stored > 0 ? pauses_.after_progress : pauses_.when_idle;
    }
  } catch (const std::exception& error) {
    logging::log(Area::Tasks, "embed task panicked: {}", error.what());
  }
  // An empty pause means the batch failed, by error or exception. An idle batch counts as success
  // and resets the count.
  failures_in_a_row_ = pause ? 0 : failures_in_a_row_ + 1;
  schedule_next(pause ? *pause : pause_after_failures(pauses_, failures_in_a_row_));
}

void EmbeddingTask::spawn_batch() {
  std::weak_ptr<EmbeddingTask> weak = weak_from_this();
  runtime_.spawn_blocking([weak](std::stop_token quitting) {
    if (auto self = weak.lock()) self->run_batch(std::move(quitting));
  });
}

void EmbeddingTask::schedule_next(Clock::duration pause) {
  std::weak_ptr<EmbeddingTask> weak = weak_from_this();
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  next_ = runtime_.after(pause, std::function<void()>([weak] {
                           if (auto self = weak.lock()) self->spawn_batch();
                         }));
}

void start_embeddings(shell::Shell& app, TaskRuntime& runtime) {
  auto state = app.state().get<core::AppState>();
  if (!state || !state->store) {
    logging::log(Area::Tasks, "embedding task not started: the library is not open");
    return;
  }
  auto index = std::make_shared<core::SemanticIndex>(
      onnx_embedder_factory(multilingual_minilm_source(), std::nullopt, embedding_thread_count()));
  app.state().manage(index);
  // The task keeps plain references to the store and to index->model, so both must outlive it.
  auto task = std::make_shared<EmbeddingTask>(*state->store, index->model, runtime);
  app.state().manage(task);
  task->start();
}

}  // namespace quorvane::search
