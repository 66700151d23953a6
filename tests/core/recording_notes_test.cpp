#include <gtest/gtest.h>

#include "core/recording_notes.hpp"
#include "core/store_fixture.hpp"

namespace quorvane::testing {
namespace {

class RecordingNotesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    insert_media({.id = "m1"});
  }
};

// A note needs a live item: one that never existed or lies in the trash gets the store's
// not-found error, and no row.
TEST_F(RecordingNotesTest, InsertRefusesAnItemThatIsMissingOrTrashed) {
  insert_media({.id = "binned", .rel_path = "b.mp4", .deleted_at = "2024-02-01 10:00:00"});
  for (const char* id : {"no-such-item", "binned"}) {
    auto note = core::insert_recording_note(store(), id, 0, "typed", "extension");
    ASSERT_FALSE(note) << id;
    EXPECT_EQ(note.error().text(), std::string("not found: media item ") + id + " not found");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM recording_notes"), 0);
  EXPECT_TRUE(core::insert_recording_note(store(), "m1", 0, "typed", "extension"));
}

TEST_F(RecordingNotesTest, InsertChecksSourceThenTheByteCap) {
  std::string two_byte(2048 * 2, '\0');
  for (std::size_t i = 0; i < two_byte.size(); i += 2) two_byte.replace(i, 2, "\u00e9");
  struct Case {
    std::string text;
    std::string source;
    std::string error;  // empty: accepted
  } cases[] = {
      {std::string(4096, 'a'), "app", ""},
      {two_byte, "extension", ""},
      {"", "app", ""},
      {std::string(4097, 'a'), "app", "invalid note: note text is 4097 bytes, over the 4096-byte cap"},
      {"x", "App", R"(invalid note: unknown note source: "App")"},
      {std::string(5000, 'a'), "pad\\", R"(invalid note: unknown note source: "pad\\")"},
  };
  for (const auto& c : cases) {
    auto note = core::insert_recording_note(store(), "m1", 1500, c.text, c.source);
    if (c.error.empty()) {
      ASSERT_TRUE(note) << note.error().text();
      EXPECT_EQ(note->text, c.text);
      EXPECT_EQ(note->offset_ms, 1500);
      EXPECT_EQ(note->source, c.source);
    } else {
      ASSERT_FALSE(note);
      EXPECT_EQ(note.error().text(), c.error);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM recording_notes"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);
}

TEST_F(RecordingNotesTest, ListsByOffsetThenCreationAndCountsLiveNotes) {
  exec("INSERT INTO recording_notes (id, media_id, offset_ms, text, source, created_at, updated_at) VALUES "
       "('n3', 'm1', 500, 'late', 'app', '2024-01-01 10:00:02', 'x'),"
       "('n2', 'm1', 500, 'early', 'app', '2024-01-01 10:00:01', 'x'),"
       "('n1', 'm1', 9000, 'end', 'app', '2024-01-01 10:00:00', 'x'),"
       "('n4', 'm1', 100, 'first', 'extension', '2024-01-01 10:00:09', 'x'),"
       "('n5', 'm2', 0, 'other', 'app', '2024-01-01 10:00:00', 'x')");
  auto notes = core::notes_for_media(store(), "m1");
  ASSERT_TRUE(notes);
  std::vector<std::string> order;
  for (const auto& note : *notes) order.push_back(note.id);
  EXPECT_EQ(order, (std::vector<std::string>{"n4", "n2", "n3", "n1"}));

  auto counts = core::note_counts(store());
  ASSERT_TRUE(counts);
  EXPECT_EQ(core::note_counts_json(*counts).dump(), R"([["m1",4],["m2",1]])");

  ASSERT_TRUE(core::delete_recording_note(store(), "n5"));
  ASSERT_TRUE(core::delete_recording_note(store(), "n5"));  // deleting again succeeds
  counts = core::note_counts(store());
  ASSERT_TRUE(counts);
  EXPECT_EQ(core::note_counts_json(*counts).dump(), R"([["m1",4]])");
}

TEST_F(RecordingNotesTest, UpdateChangesOnlyTheTextOfLiveNotes) {
  auto note = core::insert_recording_note(store(), "m1", 42, "draft", "extension");
  ASSERT_TRUE(note);
  auto updated = core::update_recording_note(store(), note->id, "");
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->text, "");
  EXPECT_EQ(updated->offset_ms, 42);
  EXPECT_EQ(updated->source, "extension");
  auto too_long = core::update_recording_note(store(), note->id, std::string(4097, 'b'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "invalid note: note text is 4097 bytes, over the 4096-byte cap");

  ASSERT_TRUE(core::delete_recording_note(store(), note->id));
  auto gone = core::update_recording_note(store(), note->id, "again");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "not found: note " + note->id);
  EXPECT_EQ(core::recording_note_json(*updated).dump(),
            R"({"id":")" + note->id + R"(","mediaId":"m1","offsetMs":42,"text":"","source":"extension","createdAt":")" +
                updated->created_at + R"(","updatedAt":")" + updated->updated_at + R"("})");
}

}  // namespace
}  // namespace quorvane::testing
