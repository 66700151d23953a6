#include "search/index_upkeep.hpp"

#include "core/app_state.hpp"
#include "core/search.hpp"
#include "core/search_index.hpp"
#include "runtime/log.hpp"

namespace quorvane::search {
namespace {

using logging::Area;

struct IndexUpkeep {
  TaskHandle<void> task;
};

void run_upkeep(const core::AppState& state, const std::shared_ptr<core::SemanticIndex>& index,
                std::stop_token stop) {
  if (auto backfilled = core::backfill_transcript_chunks(*state.store, stop); !backfilled) {
    logging::log(Area::Tasks, "chunk backfill failed: {}", backfilled.error().text());
  }
  if (!index) return;
  // Its own connection: the store's read connection stays free for the app's reads meanwhile.
  auto db = sqlite::Database::open(state.db_path, sqlite::OpenMode::ReadOnly);
  if (!db) {
    logging::log(Area::Tasks, "chunk vectors not read at start: {}", db.error());
    index->vectors.cancel_warm();
    return;
  }
  if (auto warmed = index->vectors.warm(*db); !warmed) {
    logging::log(Area::Tasks, "chunk vectors not read at start: {}", warmed.error().text());
  }
}

}  // namespace

void start_index_upkeep(shell::Shell& app, TaskRuntime& runtime) {
  auto state = app.state().get<core::AppState>();
  if (!state || !state->store) return;
  auto index = app.state().get<core::SemanticIndex>();
  if (index) index->vectors.expect_warm();
  auto task = runtime.spawn_blocking(
      [state, index](std::stop_token stop) { run_upkeep(*state, index, std::move(stop)); });
  app.state().manage(std::make_shared<IndexUpkeep>(IndexUpkeep{task}));
}

void stop_index_upkeep(shell::Shell& app) {
  if (auto upkeep = app.state().get<IndexUpkeep>()) upkeep->task.request_stop();
}

}  // namespace quorvane::search
