// The index work after start: full-text rows reconciled, missing chunks cut and the chunk
// vectors read once, all in the background.
#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "runtime/clock.hpp"
#include "runtime/task_runtime.hpp"
#include "search/index_upkeep.hpp"
#include "search/search_fixture.hpp"
#include "shell/headless_shell.hpp"

namespace quorvane::testing {
namespace {

// Two items put the index in different states. The item `spoken` has a transcript but neither a
// full-text row nor a chunk, so both must come from the upkeep; `embedded` arrives complete, with
// the single stored vector.
class IndexUpkeep : public SearchTest {
 protected:
  void SetUp() override {
    // The base must run first, because the lines below borrow its store and write through it.
    SearchTest::SetUp();
    // The fixture owns the store; the app only borrows it.
    app.state().manage(std::make_shared<core::AppState>(
        core::AppState{std::shared_ptr<core::Store>(&store(), [](core::Store*) {}), db_path_}));
    app.state().manage(index);
    insert_media({.id = "spoken", .title = "Spoken"});
    write("INSERT INTO transcripts (id, media_id, text, created_at, updated_at) "
          "VALUES ('t', 'spoken', 'words to cut', 'x', 'x')");
    add_item({.id = "embedded", .title = "Embedded"});
    add_chunk("embedded", "chunk", {1, 0, 0});
  }

  std::int64_t chunks_of(const std::string& id) {
    return count("SELECT COUNT(*) FROM media_chunks WHERE media_id = '" + id + "'");
  }

  // Declared before the runtime that is built from it, so it is also destroyed after it.
  VirtualClock clock;
  TaskRuntime runtime{clock, 2};
  shell::HeadlessShell app;
  // Shares the base's vector table but is separate from its `index_`, because the app state is
  // handed a shared pointer.
  std::shared_ptr<core::SemanticIndex> index = std::make_shared<core::SemanticIndex>(table_factory(table_));
};

TEST_F(IndexUpkeep, ReconcilesCutsAndReadsTheVectorsInTheBackground) {
  search::start_index_upkeep(app, runtime);
  runtime.wait_idle();
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_fts WHERE media_id = 'spoken'"), 1);
  EXPECT_EQ(chunks_of("spoken"), 1);
  EXPECT_EQ(index->vectors.builds(), 1u);
  // The 3 matches the length of the stored vector {1, 0, 0}.
  auto list = store().read().with([&](sqlite::Database& db) { return index->vectors.current(db, 3); });
  ASSERT_TRUE(list);
  ASSERT_NE(*list, nullptr);
  EXPECT_EQ((*list)->size(), 1u) << "the new chunk has no vector yet";
}

}  // namespace
}  // namespace quorvane::testing
