// Saving transcripts (all or nothing with their index rows and job row) and speaker names.
#include <gtest/gtest.h>

#include "core/store_fixture.hpp"
#include "core/transcripts.hpp"

namespace quorvane::core {
namespace {

using testing::MediaRow;

// Gives each test a store with one titled item, "m1", because the search index rows combine the
// title with the transcript.
class TranscriptsTest : public testing::StoreTest {
 protected:
  // The base set-up has to run first, since insert_media needs the store.
  void SetUp() override {
    StoreTest::SetUp();
    insert_media({.id = "m1", .title = "Standup"});
  }

  Transcript save(const std::string& text, std::optional<LanguageDetection> detection = std::nullopt) {
    auto saved = save_transcript(store(), {.media_id = "m1", .lang = "en", .text = text,
                                           .segments_json = std::nullopt, .model = "tiny", .detection = detection});
    // A fatal assertion cannot be used in a function that returns a value, so a failed save is
    // recorded here and an empty Transcript is returned.
    EXPECT_TRUE(saved) << saved.error().text();
    return saved ? *saved : Transcript{};
  }

  // Everything a save touches, to compare before and after a failed one.
  std::vector<std::optional<std::string>> state_of_item() {
    // Each query folds its rows into one text value, so a changed row, index entry, job state or
    // queue length shows up in a plain vector comparison.
    return {text("SELECT group_concat(id || ':' || COALESCE(deleted_at, 'live')) FROM transcripts"),
            text("SELECT title || '|' || transcript FROM media_fts WHERE media_id = 'm1'"),
            text("SELECT group_concat(text, '/') FROM media_chunks WHERE media_id = 'm1'"),
            text("SELECT state || ':' || COALESCE(error, '') FROM transcript_jobs WHERE media_id = 'm1'"),
            text("SELECT COUNT(*) FROM sync_queue")};
  }
};

TEST_F(TranscriptsTest, SavingTwiceTombstonesTheFirstAndLogsThreeUpserts) {
  auto first = save("first words");
  auto second = save("second words");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE media_id = 'm1'"), 2);
  EXPECT_EQ(text("SELECT deleted_at IS NOT NULL FROM transcripts WHERE id = '" + first.id + "'"), "1");
  auto live = transcript_for_media(store(), "m1");
  ASSERT_TRUE(live && *live);
  EXPECT_EQ((*live)->id, second.id);
  EXPECT_EQ((*live)->text, "second words");
  // The first id appears twice: once when it was inserted and again when the second save
  // tombstoned it. A tombstone is logged as an upsert, not as a delete, and comes before the new
  // row's entry.
  EXPECT_EQ(text("SELECT group_concat(row_id) FROM (SELECT row_id FROM sync_queue WHERE entity = 'transcripts' AND "
                 "op = 'upsert' ORDER BY id)"),
            first.id + "," + first.id + "," + second.id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE device_id = '" + store().device_id() + "'"), 2);
  // The indexes follow the live text.
  EXPECT_EQ(text("SELECT title || '|' || transcript FROM media_fts WHERE media_id = 'm1'"), "Standup|second words");
  EXPECT_EQ(text("SELECT group_concat(text) FROM media_chunks WHERE media_id = 'm1'"), "second words");
}

TEST_F(TranscriptsTest, SavingTombstonesEveryLiveRow) {
  // Two live rows for one item cannot come from saving twice, so they are inserted directly. The
  // save must tombstone both, not just the newest.
  exec("INSERT INTO transcripts (id, media_id, text, created_at, updated_at) VALUES "
       "('a', 'm1', 'x', 'x', 'x'), ('b', 'm1', 'y', 'x', 'x')");
  save("new");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE media_id = 'm1' AND deleted_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE id IN ('a', 'b') AND deleted_at IS NOT NULL"), 2);
}

TEST_F(TranscriptsTest, DetectionPairIsStoredTogetherOrNotAtAll) {
  auto none = save("a");
  EXPECT_EQ(none.lang_confidence, std::nullopt);
  EXPECT_EQ(none.lang_flagged, std::nullopt);
  auto some = save("b", LanguageDetection{0.42, true});
  EXPECT_EQ(some.lang_confidence, 0.42);
  EXPECT_EQ(some.lang_flagged, true);
  // Confidence is stored as a real number and the flag as 1, which joined together read "real1".
  EXPECT_EQ(text("SELECT typeof(lang_confidence) || lang_flagged FROM transcripts WHERE id = '" + some.id + "'"),
            "real1");
}

TEST_F(TranscriptsTest, SaveSettlesOnlyAQueuedOrRunningJob) {
  // A queued or running job becomes "done" and its old error is cleared. Rows already failed or
  // done keep both state and error, so a late save does not rewrite a settled outcome.
  for (const auto& [state, after] : std::vector<std::pair<std::string, std::string>>{
           {"running", "done:"}, {"queued", "done:"}, {"failed", "failed:boom"}, {"done", "done:boom"}}) {
    exec("DELETE FROM transcript_jobs");
    exec("INSERT INTO transcript_jobs (media_id, state, error, attempt, updated_at) VALUES ('m1', '" + state +
         "', 'boom', 1, 'x')");
    save("text");
    EXPECT_EQ(text("SELECT state || ':' || COALESCE(error, '') FROM transcript_jobs"), after) << state;
  }
}

TEST_F(TranscriptsTest, AFailureAnywhereInTheSaveLeavesEverythingAsItWas) {
  exec("INSERT INTO transcript_jobs (media_id, state, attempt, updated_at) VALUES ('m1', 'running', 1, 'x')");
  save("the old transcript");
  // The save just above settled the job, so it is put back to running; otherwise the job-row step
  // would have nothing to update and its trigger would not fire.
  exec("UPDATE transcript_jobs SET state = 'running'");
  struct Case {
    std::string step;
    std::string trigger;  // raises when the save reaches that step
  };
  // The cases follow the save from its first write to its last, so later ones prove that more
  // earlier work is undone. The change-log trigger refuses an entry only once the queue already
  // holds two.
  const std::vector<Case> cases = {
      {"tombstone", "BEFORE UPDATE OF deleted_at ON transcripts"},
      {"insert", "BEFORE INSERT ON transcripts"},
      {"change log", "BEFORE INSERT ON sync_queue WHEN (SELECT COUNT(*) FROM sync_queue) >= 2"},
      {"chunks", "BEFORE INSERT ON media_chunks"},
      {"job row", "BEFORE UPDATE ON transcript_jobs"},
  };
  for (const auto& c : cases) {
    auto before = state_of_item();
    exec("CREATE TRIGGER injected " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    auto saved = save_transcript(store(), {.media_id = "m1", .text = "the new transcript"});
    // Dropped before the checks, so the next round can create a trigger under the same name.
    exec("DROP TRIGGER injected");
    ASSERT_FALSE(saved) << c.step;
    EXPECT_EQ(saved.error().text(), "sqlite: injected failure") << c.step;
    // Since each failed save leaves the state unchanged, every round starts from the same old
    // transcript.
    EXPECT_EQ(state_of_item(), before) << c.step;
    auto live = transcript_for_media(store(), "m1");
    ASSERT_TRUE(live && *live);
    EXPECT_EQ((*live)->text, "the old transcript") << c.step;
  }
}

TEST_F(TranscriptsTest, SpeakerNamesAreTrimmedSortedAndRemovable) {
  auto saved = save("words");
  struct Step {
    std::int64_t speaker;
    std::string name;
    std::string stored;
  };
  // Keys are ordered as text, not as numbers: "-3" comes first and "10" comes before "2". Names
  // are trimmed, and a blank one removes that speaker's entry.
  const std::vector<Step> steps = {
      {1, "  Ann  ", R"({"1":"Ann"})"},
      {10, "Bo", R"({"1":"Ann","10":"Bo"})"},
      {2, "Cy", R"({"1":"Ann","10":"Bo","2":"Cy"})"},
      {-3, "Dee", R"({"-3":"Dee","1":"Ann","10":"Bo","2":"Cy"})"},
      {10, "   ", R"({"-3":"Dee","1":"Ann","2":"Cy"})"},
  };
  for (const auto& step : steps) {
    auto updated = set_speaker_name(store(), "m1", step.speaker, step.name);
    ASSERT_TRUE(updated && *updated);
    EXPECT_EQ((*updated)->speaker_names_json, step.stored);
  }
  // Unreadable stored names count as empty.
  exec("UPDATE transcripts SET speaker_names_json = '{\"1\": 5}' WHERE deleted_at IS NULL");
  // One value that is not text makes the whole stored object count as empty, so the entry for
  // speaker 1 is gone after this update.
  auto reset = set_speaker_name(store(), "m1", 4, "Eve");
  ASSERT_TRUE(reset && *reset);
  EXPECT_EQ((*reset)->speaker_names_json, R"({"4":"Eve"})");
  // Removing the last name leaves an empty object, not a null column.
  auto cleared = set_speaker_name(store(), "m1", 4, " ");
  EXPECT_EQ((*cleared)->speaker_names_json, "{}");
}

TEST_F(TranscriptsTest, UpdatesWithoutALiveTranscriptWriteNothing) {
  save("words");
  exec("UPDATE transcripts SET deleted_at = 'x'");
  // Counted after the direct update above, so any difference at the end would come from the three
  // calls.
  auto queued = count("SELECT COUNT(*) FROM sync_queue");
  auto name = set_speaker_name(store(), "m1", 1, "Ann");
  auto names = set_speaker_names_json(store(), "m1", "{}");
  auto segs = set_segments_json(store(), "m1", "[]");
  // The calls themselves succeed; the empty inner value is what says there was no live transcript
  // to update.
  ASSERT_TRUE(name && names && segs);
  EXPECT_FALSE(*name);
  EXPECT_FALSE(*names);
  EXPECT_FALSE(*segs);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), queued);
}

TEST_F(TranscriptsTest, WholeObjectUpdatesStoreTextUnchangedAndLeaveTheIndexes) {
  save("words");
  // The names are stored without being parsed, unlike set_speaker_name, which reads the object and
  // writes it back.
  auto names = set_speaker_names_json(store(), "m1", "not even json");
  auto segs = set_segments_json(store(), "m1", R"([{"startMs":0,"endMs":1,"text":"other","speaker":0}])");
  ASSERT_TRUE(names && *names && segs && *segs);
  EXPECT_EQ((*segs)->speaker_names_json, "not even json");
  // The new segments say "other", but the chunks still hold the saved text, because only a save
  // refreshes them here.
  EXPECT_EQ(text("SELECT group_concat(text) FROM media_chunks WHERE media_id = 'm1'"), "words");
}

TEST_F(TranscriptsTest, NewestTombstoneGivesBackItsNames) {
  EXPECT_EQ(*latest_tombstoned_speaker_names(store(), "m1"), std::nullopt);
  save("one");
  ASSERT_TRUE(set_speaker_name(store(), "m1", 0, "Ann"));
  save("two");
  // The names were set on the first transcript, which the second save tombstoned. They stay
  // readable on that row.
  EXPECT_EQ(*latest_tombstoned_speaker_names(store(), "m1"), R"({"0":"Ann"})");
  // Only the newest tombstone is consulted. The one for "two" has no names, so the result is null
  // even though the older "one" still has them. This also shows that a save does not carry names
  // over to the new row.
  save("three");  // the previous live row had no names
  EXPECT_EQ(*latest_tombstoned_speaker_names(store(), "m1"), std::nullopt);
}

TEST_F(TranscriptsTest, StoredDiarizationTurnsComeBackAsText) {
  EXPECT_EQ(*load_diarization_turns(store(), "m1"), std::nullopt);
  exec(R"(INSERT INTO diarization_turns VALUES ('m1', '[{"start_ms":0}]', 'x', 'x'))");
  // The turns come back as the stored JSON text, and an item without a row gives null, not an
  // error.
  EXPECT_EQ(*load_diarization_turns(store(), "m1"), R"([{"start_ms":0}])");
}

}  // namespace
}  // namespace quorvane::core
