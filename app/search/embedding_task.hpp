#pragma once
// The background embedding task: warms the text-embedding model when there is anything to
// embed, then embeds pending transcript chunks batch by batch for the life of the process,
// pausing between batches on the runtime's clock (timers: no thread waits).
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>

#include "core/embedding_store.hpp"
#include "core/store.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/shell.hpp"

namespace quorvane::search {

struct BackfillPauses {
  Clock::duration after_progress = std::chrono::milliseconds(50);  // a batch stored vectors
  Clock::duration when_idle = std::chrono::seconds(5);             // a batch stored nothing
  Clock::duration after_error = std::chrono::seconds(10);          // a batch failed
  // Failures in a row double the pause after an error up to this (an offline model download
  // would otherwise be retried and logged every 10 s for the life of the process).
  Clock::duration longest_after_error = std::chrono::minutes(10);
};

// The pause after the `failures`-th failed batch in a row (1 for the first).
Clock::duration pause_after_failures(const BackfillPauses& pauses, unsigned failures);

// Loads the model when media_chunks has any row; a failure is logged, never returned.
void warm_embedding_model(core::Store& store, core::EmbeddingModel& model);

class EmbeddingTask : public std::enable_shared_from_this<EmbeddingTask> {
 public:
  EmbeddingTask(core::Store& store, core::EmbeddingModel& model, TaskRuntime& runtime, BackfillPauses pauses = {});
  EmbeddingTask(const EmbeddingTask&) = delete;
  EmbeddingTask& operator=(const EmbeddingTask&) = delete;

  // The warm-up and the first batch on the blocking pool, then one batch after each pause.
  // The task keeps going while someone owns it and the runtime runs.
  void start();
  // No batch starts after this; one already running finishes its chunk. Quitting (the runtime's
  // shutdown) ends a running batch the same way.
  void stop();

 private:
  void run_batch(std::stop_token quitting);
  void spawn_batch();
  void schedule_next(Clock::duration pause);

  core::Store& store_;
  core::EmbeddingModel& model_;
  TaskRuntime& runtime_;
  const BackfillPauses pauses_;
  core::ChunkBackfill backfill_;
  unsigned failures_in_a_row_ = 0;  // batches run one at a time
  std::mutex mutex_;
  Timer next_;
  bool stopped_ = false;
  std::stop_source stop_;
};

// Registers the process-wide core::SemanticIndex (with the ONNX runner) as managed state and
// starts the embedding task, itself kept as managed state. Needs the managed core::AppState.
void start_embeddings(shell::Shell& app, TaskRuntime& runtime);

}  // namespace quorvane::search
