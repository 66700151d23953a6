// Deleting an item for good: every row it has goes in one transaction, so a failure at any step
// leaves the item whole.
#include <gtest/gtest.h>

#include "core/media_lifecycle.hpp"
#include "store_fixture.hpp"

namespace quorvane::core {
namespace {

using testing::StoreTest;

class DeleteForeverTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    insert_media({.id = "m1", .rel_path = "clip.mp4"});
    exec(R"SQL(
      INSERT INTO transcripts (id, media_id, text, created_at, updated_at) VALUES ('t1', 'm1', 'hello', 'x', 'x');
      INSERT INTO transcript_jobs (media_id, state, updated_at) VALUES ('m1', 'done', 'x');
      INSERT INTO scene_marks (media_id, marks_json, created_at) VALUES ('m1', '[]', 'x');
      INSERT INTO diarization_turns (media_id, turns_json, created_at, updated_at) VALUES ('m1', '[]', 'x', 'x');
      INSERT INTO media_chunks (id, media_id, chunk_ix, text) VALUES ('c1', 'm1', 0, 'hello');
      INSERT INTO media_fts (media_id, title, transcript) VALUES ('m1', 'Title', 'hello');
      INSERT INTO media_edits (media_id, edits_json, created_at, updated_at) VALUES ('m1', '{}', 'x', 'x');
      INSERT INTO media_annotations (id, media_id, kind, content_json, created_at, updated_at)
        VALUES ('a1', 'm1', 'summary', '{}', 'x', 'x');
    )SQL");
  }

  // How many rows of m1 each table holds, in the order the delete visits them.
  std::vector<std::int64_t> rows_of_m1() {
    std::vector<std::int64_t> counts;
    for (const char* table : {"transcripts", "transcript_jobs", "scene_marks", "diarization_turns", "media_chunks",
                              "media_fts", "media_edits", "media_annotations"}) {
      counts.push_back(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE media_id = 'm1'"));
    }
    counts.push_back(count("SELECT COUNT(*) FROM media_items WHERE id = 'm1'"));
    return counts;
  }
};

TEST_F(DeleteForeverTest, AFailureAtAnyStepLeavesTheItemWhole) {
  const std::vector<std::int64_t> whole(9, 1);
  ASSERT_EQ(rows_of_m1(), whole);
  // A trigger makes one step fail; the full-text table is virtual and takes no trigger, but the
  // steps after it show whether its row came back.
  const char* failing_steps[] = {
      "BEFORE DELETE ON transcripts",       "BEFORE DELETE ON transcript_jobs", "BEFORE DELETE ON scene_marks",
      "BEFORE DELETE ON diarization_turns", "BEFORE DELETE ON media_chunks",    "BEFORE DELETE ON media_edits",
      "BEFORE DELETE ON media_annotations", "BEFORE DELETE ON media_items",     "BEFORE INSERT ON sync_queue",
  };
  for (const char* step : failing_steps) {
    exec(std::string("CREATE TEMP TRIGGER injected_failure ") + step + " BEGIN SELECT RAISE(ABORT, 'injected'); END");
    auto deleted = delete_media_rows(store(), "m1");
    exec("DROP TRIGGER injected_failure");
    ASSERT_FALSE(deleted) << step;
    EXPECT_NE(deleted.error().text().find("injected"), std::string::npos) << step << ": " << deleted.error().text();
    EXPECT_EQ(rows_of_m1(), whole) << step;
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE row_id = 'm1' AND op = 'delete'"), 0) << step;
  }

  auto deleted = delete_media_rows(store(), "m1");
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(deleted->rel_path, "clip.mp4");
  EXPECT_EQ(rows_of_m1(), std::vector<std::int64_t>(9, 0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE row_id = 'm1' AND op = 'delete'"), 1);
}

}  // namespace
}  // namespace quorvane::core
