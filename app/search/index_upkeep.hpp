#pragma once
// The index work a start used to do before its first window: the full-text reconcile, the
// chunk backfill and the first read of the chunk vectors. It runs once in the background after
// start-up, and a quit stops it between items (the statement running is interrupted).
#include "runtime/task_runtime.hpp"
#include "shell/shell.hpp"

namespace quorvane::search {

// Needs the library open and, for the vector read, the semantic index managed (start it after
// start_embeddings); without the index only the first two steps run.
void start_index_upkeep(shell::Shell& app, TaskRuntime& runtime);
// Asks a running upkeep to stop; nothing when none runs.
void stop_index_upkeep(shell::Shell& app);

}  // namespace quorvane::search
