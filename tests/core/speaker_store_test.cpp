// The store side of speakers: stored diarization turns, voice profiles (exemplars, prune,
// rename, merge, colour, delete), speaker names across the library, and the segment update that
// refuses to land on a transcript newer than the one it was made from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/diarization_turns.hpp"
#include "core/speaker_names.hpp"
#include "core/transcripts.hpp"
#include "core/voice_profiles.hpp"
#include "store_fixture.hpp"

namespace quorvane::core {
namespace {

// Adds helpers that write transcript rows with plain SQL and enrol voices through the real insert
// function. Writing transcripts directly lets a test set up states such as a replaced row or a
// names map with a non-string value, without going through the functions it is checking.
class SpeakerStoreTest : public testing::StoreTest {
 protected:
  // A transcript row written directly; `deleted` makes it a replaced (soft-deleted) one.
  void add_transcript(const std::string& id, const std::string& media_id, const std::optional<std::string>& names,
                      bool deleted = false, const std::string& segments = "[]") {
    // The segments text is bound as given, so a caller can store any string. With `deleted` false
    // the fifth value is bound as NULL, which is what makes the row the live transcript of its
    // media item.
    auto done = store().write().with([&](sqlite::Database& db) {
      return sql::execute(db,
                          "INSERT INTO transcripts (id, media_id, text, segments_json, speaker_names_json, created_at, "
                          "updated_at, deleted_at) VALUES (?1, ?2, 'text', ?3, ?4, datetime('now'), datetime('now'), ?5)",
                          id, media_id, segments, names,
                          deleted ? std::optional<std::string>("2024-01-01 00:00:00") : std::nullopt);
    });
    ASSERT_TRUE(done) << done.error().text();
  }

  // The id is pasted into the SQL, so it must not contain a single quote. A missing row and a NULL
  // names column both come back as nullopt.
  std::optional<std::string> names_of(const std::string& transcript_id) {
    return text("SELECT speaker_names_json FROM transcripts WHERE id = '" + transcript_id + "'");
  }

  // All 192 floats hold the same value, so looking at the first one is enough to tell which
  // exemplar survived a prune. The parentheses matter: braces would build a two-element vector.
  std::vector<float> voiceprint(float value) { return std::vector<float>(kVoiceprintLength, value); }

  // The insert runs, with its pruning, before the date is changed, so a new exemplar is pruned
  // against the others under its real creation time and backdated afterwards. MAX(rowid) finds it
  // because SQLite gives a new row the largest rowid plus one.
  void enrol(const std::string& name, float value = 1.0f, const std::string& created_at = "") {
    // A failed ASSERT here leaves this helper, not the test that called it.
    ASSERT_TRUE(insert_voice_exemplar(store(), name, voiceprint(value), "media-1"));
    if (!created_at.empty()) {
      exec("UPDATE voice_profiles SET created_at = '" + created_at + "' WHERE rowid = (SELECT MAX(rowid) FROM voice_profiles)");
    }
  }
};

TEST_F(SpeakerStoreTest, TurnsAreValidatedBeforeTheUpsertThatKeepsCreatedAt) {
  // The error column is a prefix, because the text after "not JSON: " comes from the parser. The
  // last row uses 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one, and must
  // be refused instead of wrapping to -1.
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {"{", "invalid diarization turns: not JSON: "},
      {"{}", "invalid diarization turns: not a JSON array"},
      {"[]", "invalid diarization turns: empty array — nothing to overlay"},
      {"[1]", "invalid diarization turns: element is not an object"},
      {R"([{"end_ms":1,"speaker":0}])", "invalid diarization turns: turn start_ms missing or not an integer"},
      {R"([{"start_ms":0,"end_ms":1,"speaker":1.5}])", "invalid diarization turns: turn speaker missing or not an integer"},
      {R"([{"start_ms":0,"end_ms":18446744073709551615,"speaker":0}])",
       "invalid diarization turns: turn end_ms missing or not an integer"},
  };
  // The result is compared byte for byte, so key order and the absence of spaces are part of what
  // is pinned.
  const std::string first = turns_json({{0, 1500, 0}, {1500, 3000, 1}});
  EXPECT_EQ(first, R"([{"start_ms":0,"end_ms":1500,"speaker":0},{"start_ms":1500,"end_ms":3000,"speaker":1}])");
  ASSERT_TRUE(save_diarization_turns(store(), "m1", first));
  // Both stamps are moved far back because they have whole-second text form: a save within the
  // same second would otherwise leave updated_at looking unchanged.
  exec("UPDATE diarization_turns SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00'");
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    auto saved = save_diarization_turns(store(), "m1", c.text);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text().starts_with(c.error)) << saved.error().text();
    // Reading the stored text back after each refusal shows that validation comes before the write
    // and a bad input cannot damage good turns.
    EXPECT_EQ(*load_diarization_turns(store(), "m1"), first);
  }
  // An unknown key is accepted. This save hits the existing row of m1, so created_at must keep its
  // 2020 value while updated_at moves on, and the sync queue stays empty throughout.
  ASSERT_TRUE(save_diarization_turns(store(), "m1", R"([{"start_ms":5,"end_ms":9,"speaker":2,"extra":true}])"));
  EXPECT_EQ(text("SELECT created_at FROM diarization_turns"), "2020-01-01 00:00:00");
  EXPECT_NE(text("SELECT updated_at FROM diarization_turns"), "2020-01-01 00:00:00");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);

  // Turns may be objects with their keys in any order, or arrays read as start, end, speaker:
  // [30,40,2] becomes {30, 40, 2}. Leaving out the speaker fails in both forms.
  auto both_forms = parse_turns(R"([{"speaker":1,"end_ms":20,"start_ms":10,"x":0},[30,40,2]])");
  ASSERT_TRUE(both_forms) << both_forms.error();
  EXPECT_EQ(*both_forms, (std::vector<Turn>{{10, 20, 1}, {30, 40, 2}}));
  EXPECT_FALSE(parse_turns(R"([{"start_ms":1,"end_ms":2}])"));
  EXPECT_FALSE(parse_turns(R"([[1,2]])"));
}

TEST_F(SpeakerStoreTest, EnrolmentKeepsTheNewestEightOfATrimmedName) {
  // Three spaces trim down to nothing, so this is refused as an empty name.
  auto empty = insert_voice_exemplar(store(), "   ", voiceprint(1), "m");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "invalid voice profile: name is empty");
  // One float short of the required 192, the nearest length that must fail.
  auto short_print = insert_voice_exemplar(store(), "Ann", std::vector<float>(191, 1.0f), "m");
  ASSERT_FALSE(short_print);
  EXPECT_EQ(short_print.error().text(), "invalid voice profile: embedding must be 192 floats, got 191");

  // Two rows share the oldest second: the lower rowid goes first.
  enrol(" Ann ", 1, "2024-01-01 00:00:00");
  enrol("Ann", 2, "2024-01-01 00:00:00");
  // The values 3 to 8 get the dates January 2 to January 7. With the two rows of January 1 that
  // makes exactly eight, so nothing has been pruned yet.
  for (int i = 3; i <= 8; ++i) enrol("Ann", static_cast<float>(i), "2024-01-0" + std::to_string(i - 1) + " 00:00:00");
  enrol("ann", 99);  // another profile: names compare byte for byte
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_profiles WHERE name = 'Ann'"), 8);
  // The ninth exemplar keeps the current time and is the newest. One row has to go, and of the two
  // from January 1 it is value 1, which was inserted first; 2 to 9 remain.
  enrol("Ann", 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_profiles WHERE name = 'Ann'"), 8);

  auto loaded = load_voice_profiles(store());
  ASSERT_TRUE(loaded);
  // Keeps the order in which the profiles were loaded, so the comparison below also checks that
  // the exemplars of a name come oldest first.
  std::vector<float> firsts;
  for (const auto& exemplar : *loaded) {
    ASSERT_EQ(exemplar.voiceprint.size(), kVoiceprintLength);
    if (exemplar.name == "Ann") firsts.push_back(exemplar.voiceprint.front());
  }
  EXPECT_EQ(firsts, (std::vector<float>{2, 3, 4, 5, 6, 7, 8, 9}));
  // 192 floats of 4 bytes each make a blob of 768 bytes.
  EXPECT_EQ(count("SELECT length(embedding) FROM voice_profiles LIMIT 1"), 768);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);

  // A blob of a partial float is read as the whole floats it holds.
  exec("UPDATE voice_profiles SET embedding = zeroblob(10) WHERE name = 'ann'");
  loaded = load_voice_profiles(store());
  ASSERT_TRUE(loaded);
  // "ann" comes last although it was enrolled before the ninth "Ann", so the load orders by name
  // before age. Its 10 bytes hold two whole floats, and the 2 bytes left over are dropped.
  EXPECT_EQ(loaded->back().name, "ann");
  EXPECT_EQ(loaded->back().voiceprint.size(), 2u);
}

TEST_F(SpeakerStoreTest, RenameMergeColourAndDeleteActOnWholeProfiles) {
  // Bea gets five exemplars from February 1 to 5 and Cy six from March 1 to 6. Together they
  // exceed the limit of eight, which the merge below depends on.
  for (int i = 0; i < 5; ++i) enrol("Bea", 1, "2024-02-0" + std::to_string(i + 1) + " 00:00:00");
  for (int i = 0; i < 6; ++i) enrol("Cy", 1, "2024-03-0" + std::to_string(i + 1) + " 00:00:00");
  // The calls sit in the initialiser, so all five have run before the first result is checked. The
  // count of Bea's rows after the loop then shows that none of the refusals moved or removed them.
  const struct {
    const char* what;
    CoreStatus status;
    const char* error;
  } refusals[] = {
      {"rename into blank", rename_voice_profile(store(), "Bea", "  "), "invalid voice profile: name is empty"},
      {"rename onto a taken name", rename_voice_profile(store(), "Bea", "Cy"), "invalid voice profile: name already exists"},
      {"merge from blank", merge_voice_profiles(store(), "", "Cy"), "invalid voice profile: name is empty"},
      {"merge into itself", merge_voice_profiles(store(), "Cy", " Cy "),
       "invalid voice profile: cannot merge a profile into itself"},
      {"colour in upper case", set_voice_color(store(), "Cy", "#6E9EC4"), "invalid voice profile: unknown voice color: #6E9EC4"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().text(), r.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_profiles WHERE name = 'Bea'"), 5);
  // The new name trims to the old one, so this succeeds instead of failing with "name already
  // exists". Renaming a profile that does not exist is also a success.
  EXPECT_TRUE(rename_voice_profile(store(), "Bea", " Bea "));
  EXPECT_TRUE(rename_voice_profile(store(), "Nobody", "Someone"));

  // Colours Bea alone, before the merge. Cy has no colour of its own, so the one listed for Cy
  // later must have come over with Bea's rows.
  ASSERT_TRUE(set_voice_color(store(), " Bea", std::string("#c58a76")));
  // Five and six rows make eleven, and pruning keeps the newest eight: all six of Cy's plus Bea's
  // from February 4 and 5. That is why no row may be dated before February 4.
  ASSERT_TRUE(merge_voice_profiles(store(), "Bea", "Cy"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_profiles WHERE name = 'Bea'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_profiles WHERE name = 'Cy'"), 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_profiles WHERE name = 'Cy' AND created_at < '2024-02-04'"), 0);

  // The listing folds the eight rows into one entry per name, and its updated_at equals the date
  // of the newest exemplar, March 6.
  auto listed = list_voice_profiles(store());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "Cy");
  EXPECT_EQ(listed->front().exemplar_count, 8);
  EXPECT_EQ(listed->front().updated_at, "2024-03-06 00:00:00");
  EXPECT_EQ(listed->front().color, "#c58a76");  // kept on the merged rows

  ASSERT_TRUE(rename_voice_profile(store(), "Cy", "Dee"));
  // Passing nullopt clears the colour.
  ASSERT_TRUE(set_voice_color(store(), "Dee", std::nullopt));
  listed = list_voice_profiles(store());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->front().name, "Dee");
  EXPECT_EQ(listed->front().color, std::nullopt);
  ASSERT_TRUE(delete_voice_profile(store(), " Dee "));
  // The profile is already gone after the line above; deleting it again still succeeds.
  ASSERT_TRUE(delete_voice_profile(store(), "Dee"));
  listed = list_voice_profiles(store());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(SpeakerStoreTest, AColourMarksOnlyLiveSharedItemsThatNameTheVoice) {
  // Three items separate the conditions: "shared" is synced and names Eve, "local" names Eve but
  // is not synced, and "other" is synced but names someone else.
  insert_media({.id = "shared", .r2_state = "synced"});
  insert_media({.id = "local"});
  insert_media({.id = "other", .r2_state = "synced"});
  // The spaces around the name are deliberate: the colour lookup has to match it after trimming,
  // unlike the rename across the library, which compares stored names exactly.
  add_transcript("t1", "shared", R"({"0":" Eve "})");
  add_transcript("t2", "local", R"({"0":"Eve"})");
  add_transcript("t3", "other", R"({"0":"Max"})");
  // This must come after the inserts and before the colour change, so that a later updated_at can
  // only come from set_voice_color.
  exec("UPDATE media_items SET updated_at = '2000-01-01 00:00:00'");
  enrol("Eve");
  ASSERT_TRUE(set_voice_color(store(), "Eve", std::string("#7fae8b")));
  // The total comes first, then the id, so marking an extra item fails as well as marking the
  // wrong one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items WHERE updated_at > '2000-01-01 00:00:00'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items WHERE id = 'shared' AND updated_at > '2000-01-01 00:00:00'"), 1);
}

TEST_F(SpeakerStoreTest, RenameEverywhereRewritesLiveTranscriptsOnlyInOneGo) {
  insert_media({.id = "live"});
  // The media item is deleted but its transcript is not, so the rename must still reach it.
  // "t-old" below is the reverse: a replaced transcript on a live item, which stays untouched.
  insert_media({.id = "trashed", .deleted_at = "2024-05-01 00:00:00"});
  insert_media({.id = "replaced"});
  insert_media({.id = "near"});
  insert_media({.id = "broken"});
  add_transcript("t-live", "live", R"({"2":"Ann","0":"Bob","10":"Ann","1":"Cat"})");
  add_transcript("t-trashed", "trashed", R"({"0":"Ann"})");
  add_transcript("t-old", "replaced", R"({"0":"Ann"})", /*deleted=*/true);
  // Stored names are compared exactly. Neither the lower-case "ann" nor the " Ann" with its
  // leading space matches, although the name passed by the caller is trimmed.
  add_transcript("t-near", "near", R"({"0":"ann","1":" Ann"})");
  // A single value that is not a string puts the whole map out of reach, even though key 0 does
  // hold "Ann".
  add_transcript("t-broken", "broken", R"({"0":"Ann","1":5})");

  // Counts transcripts, not entries: t-live holds "Ann" under two keys but adds one, and t-trashed
  // adds the other.
  EXPECT_EQ(*count_transcripts_naming_speaker(store(), "  Ann "), 2);
  EXPECT_EQ(*count_transcripts_naming_speaker(store(), " "), 0);
  // Equal names after trimming, or a blank old name, give zero changes and no error.
  EXPECT_EQ(*rename_speaker_name_everywhere(store(), "Ann", " Ann "), 0);
  EXPECT_EQ(*rename_speaker_name_everywhere(store(), "", "Zed"), 0);
  // Taken as a baseline so that the difference below covers the rename alone.
  const auto queued = count("SELECT COUNT(*) FROM sync_queue");

  auto changed = rename_speaker_name_everywhere(store(), " Ann", "Anna ");
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(*changed, 2);
  // The rewritten map has its keys in string order, so "10" stands before "2". Both entries for
  // "Ann" change, and "Bob" and "Cat" keep their values.
  EXPECT_EQ(names_of("t-live"), R"({"0":"Bob","1":"Cat","10":"Anna","2":"Anna"})");
  EXPECT_EQ(names_of("t-trashed"), R"({"0":"Anna"})");
  EXPECT_EQ(names_of("t-old"), R"({"0":"Ann"})");
  EXPECT_EQ(names_of("t-near"), R"({"0":"ann","1":" Ann"})");
  EXPECT_EQ(names_of("t-broken"), R"({"0":"Ann","1":5})");
  // One queue entry for each changed transcript, not for each changed name.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue") - queued, 2);

  // A failure part-way leaves every map as it was.
  exec("CREATE TRIGGER refuse AFTER UPDATE ON transcripts WHEN NEW.id = 't-trashed' BEGIN SELECT RAISE(ABORT, 'no'); END");
  // RAISE(ABORT) undoes just the failing statement. If t-live was updated earlier in the same
  // transaction, its map returns to "Anna" only when the whole transaction is rolled back.
  auto refused = rename_speaker_name_everywhere(store(), "Anna", "Ann");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "sqlite: no");
  EXPECT_EQ(names_of("t-live"), R"({"0":"Bob","1":"Cat","10":"Anna","2":"Anna"})");
}

TEST_F(SpeakerStoreTest, SegmentsLandOnlyOnTheTranscriptTheyWereMadeFrom) {
  insert_media({.id = "m"});
  add_transcript("t-read", "m", std::nullopt, false, R"([{"startMs":0,"endMs":10,"text":"old"}])");
  // The id names the transcript the caller worked from. It is still the live one, so the write
  // goes through, and `live` carries the row with the new segments.
  auto written = set_segments_json_if_current(store(), "m", "t-read", "[1]");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->outcome, SegmentsUpdate::Outcome::Written);
  EXPECT_EQ(written->live->segments_json, "[1]");

  // A newer transcription replaced the row the caller read: its segments stay.
  exec("UPDATE transcripts SET deleted_at = datetime('now') WHERE id = 't-read'");
  add_transcript("t-new", "m", std::nullopt, false, R"([{"startMs":0,"endMs":10,"text":"new"}])");
  written = set_segments_json_if_current(store(), "m", "t-read", "[2]");
  ASSERT_TRUE(written);
  // The stale id changes nothing, and the caller is handed the transcript that is live now, so it
  // can start again from that.
  EXPECT_EQ(written->outcome, SegmentsUpdate::Outcome::Replaced);
  EXPECT_EQ(written->live->id, "t-new");
  EXPECT_EQ(text("SELECT segments_json FROM transcripts WHERE id = 't-new'"), R"([{"startMs":0,"endMs":10,"text":"new"}])");

  // Now both rows are deleted. Without a live transcript the answer is a third outcome, distinct
  // from Replaced, and still not an error.
  exec("UPDATE transcripts SET deleted_at = datetime('now') WHERE id = 't-new'");
  written = set_segments_json_if_current(store(), "m", "t-new", "[3]");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->outcome, SegmentsUpdate::Outcome::NoLiveTranscript);
}

}  // namespace
}  // namespace quorvane::core
