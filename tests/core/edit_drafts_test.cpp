// Edit drafts: reading rules, canonical text, cut normalisation, the check messages, segment
// keys, and the media_edits row (upsert, created_at kept, revive after a soft delete).
#include "core/edit_drafts.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/store_fixture.hpp"

namespace quorvane::core {
namespace {

const char* kEmptyDraft = R"({"v":1,"cuts":[],"deleted":[],"removedLines":[],"trim":{"l":0,"r":1},"clips":[]})";

EditSet read(std::string_view text) {
  auto draft = read_strict<EditSet>(text);
  EXPECT_TRUE(draft) << draft.error();
  return draft ? *draft : EditSet{};
}

TEST(SegmentKey, RoundsTheExactDecimalHalfUpToThreePlaces) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.000"},    {0.1, "0.100"},   {0.0625, "0.063"}, {0.9995, "1.000"}, {0.25, "0.250"},
      {0.12349, "0.123"}, {0.1235, "0.123"}, {0.3, "0.300"},  {1.0, "1.000"},   {-0.25, "-0.250"},
      {-0.0, "0.000"},   {9.9996, "10.000"},
  };
  for (const auto& [start, key] : cases) EXPECT_EQ(segment_key(start), key) << start;
}

TEST(CutPoints, AreSortedAndNearDuplicatesOfTheLastKeptPointDropped) {
  const std::vector<std::pair<std::vector<double>, std::vector<double>>> cases = {
      {{0.3, 0.1}, {0.1, 0.3}},
      {{0.5, 0.503, 0.507}, {0.5, 0.507}},
      {{0.100, 0.103, 0.106}, {0.100, 0.106}},
      {{0.1, 0.102, 0.105}, {0.1, 0.105}},
      {{0.2, 0.2035}, {0.2}},
      {{0.2, 0.21}, {0.2, 0.21}},
      {{0.7}, {0.7}},
      {{0.5, 2.0}, {0.5, 2.0}},
  };
  for (auto [cuts, expected] : cases) {
    dedupe_cut_points(cuts);
    EXPECT_EQ(cuts, expected);
  }
}

TEST(EditDocument, ReadsTheTopLevelStrictlyAndTrayClipsWithDefaults) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"v":1,"cuts":[],"deleted":[],"trim":{"l":0,"r":1},"clips":[]})", "missing field `removedLines`"},
      {R"({"v":1,"cuts":[],"deleted":[],"removedLines":[],"trim":{"l":0,"r":1}})", "missing field `clips`"},
      {R"({"v":1,"v":1,"cuts":[],"deleted":[],"removedLines":[],"trim":{"l":0,"r":1},"clips":[]})",
       "duplicate field `v`"},
      {R"({"v":1,"cuts":[],"deleted":[],"removedLines":[-1],"trim":{"l":0,"r":1},"clips":[]})", "invalid value"},
      {R"({"v":1,"cuts":[],"deleted":[],"removedLines":[4294967296],"trim":{"l":0,"r":1},"clips":[]})",
       "invalid value"},
      {R"({"v":1,"cuts":[],"deleted":[],"removedLines":[2.5],"trim":{"l":0,"r":1},"clips":[]})", "invalid type"},
      {R"({"v":1,"cuts":["0.5"],"deleted":[],"removedLines":[],"trim":{"l":0,"r":1},"clips":[]})", "invalid type"},
      {R"({"v":1,"cuts":[],"deleted":[],"removedLines":[],"trim":[0,0.5,1],"clips":[]})", "invalid length"},
      {R"({"v":1,"cuts":[],"deleted":[],"removedLines":[],"trim":{"l":0},"clips":[]})", "missing field `r`"},
      {R"({"v":1,"cuts":[],"deleted":[],"removedLines":[],"trim":{"l":0,"r":1},"clips":[{"id":"a","title":"A"}]})",
       "missing field `durationMs`"},
      {R"({"v":1,"cuts":[],"deleted":[],"removedLines":[0,4294967295],"trim":{"l":0,"r":1,"x":2},"clips":[]})",
       nullptr},
      {R"([1,[],[],[],[0,1],[]])", nullptr},
  };
  for (const auto& c : cases) {
    auto draft = read_strict<EditSet>(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(draft) << c.text << ": " << draft.error();
    } else {
      ASSERT_FALSE(draft) << c.text;
      EXPECT_NE(draft.error().find(c.error), std::string::npos) << c.text << ": " << draft.error();
    }
  }
}

TEST(EditDocument, WritesEveryKeyInCanonicalOrderWithFloatsAsFloats) {
  auto draft = read(
      R"({"extra":true,"clips":[{"durationMs":1500,"title":"B","id":"b"}],"trim":{"r":0.75,"l":0.25},)"
      R"("removedLines":[3],"deleted":["0.250"],"cuts":[0.5,1],"v":1})");
  EXPECT_EQ(*serialize_edit_set(draft),
            R"({"v":1,"cuts":[0.5,1.0],"deleted":["0.250"],"removedLines":[3],"trim":{"l":0.25,"r":0.75},)"
            R"("clips":[{"id":"b","title":"B","durationMs":1500.0,"edits":{"cuts":[],"deleted":[],)"
            R"("removedLines":[],"trim":{"l":0.0,"r":1.0}}}]})");

  draft.cuts = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
  EXPECT_NE(serialize_edit_set(draft)->find(R"("cuts":[null,null])"), std::string::npos);
}

class EditDraftStore : public testing::StoreTest {
 protected:
  CoreResult<EditSet> save(std::string_view text, std::string_view media_id = "m1") {
    return save_edit_set(store(), media_id, read(text));
  }
};

TEST_F(EditDraftStore, RefusedDraftsCarryTheCheckMessageAndStoreNothing) {
  ASSERT_TRUE(save(kEmptyDraft));
  const std::string before = *text("SELECT edits_json FROM media_edits WHERE media_id = 'm1'");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"v":2,"cuts":[5],"deleted":[],"removedLines":[],"trim":{"l":0,"r":1},"clips":[]})",
       "invalid edit draft: unsupported edit-set version 2"},
      {R"({"v":1,"cuts":[],"deleted":[],"removedLines":[],"trim":{"l":0.5,"r":0.5},"clips":[]})",
       "invalid edit draft: draft: trim out of range: l=0.5 r=0.5 (need 0 <= l < r <= 1)"},
      {R"({"v":1,"cuts":[0.5,2.0],"deleted":[],"removedLines":[],"trim":{"l":0,"r":1},"clips":[]})",
       "invalid edit draft: draft: cut out of range: 2"},
      {R"({"v":1,"cuts":[1.2],"deleted":["0.25"],"removedLines":[],"trim":{"l":0,"r":1},"clips":[]})",
       "invalid edit draft: draft: cut out of range: 1.2"},
      {R"({"v":1,"cuts":[],"deleted":["0.25"],"removedLines":[],"trim":{"l":0,"r":1},"clips":[]})",
       "invalid edit draft: draft: malformed deleted-segment key: 0.25"},
      {R"({"v":1,"cuts":[],"deleted":["00.250"],"removedLines":[],"trim":{"l":0,"r":1},"clips":[]})",
       "invalid edit draft: draft: malformed deleted-segment key: 00.250"},
      {R"({"v":1,"cuts":[],"deleted":["-0.250"],"removedLines":[],"trim":{"l":0,"r":1},"clips":[]})",
       "invalid edit draft: draft: malformed deleted-segment key: -0.250"},
      {R"({"v":1,"cuts":[],"deleted":["0,250"],"removedLines":[],"trim":{"l":0,"r":1},"clips":[]})",
       "invalid edit draft: draft: malformed deleted-segment key: 0,250"},
      {R"({"v":1,"cuts":[],"deleted":[],"removedLines":[],"trim":{"l":0,"r":1},"clips":[)"
       R"({"id":"c1","title":"","durationMs":1,"edits":{"cuts":[0.5]}},)"
       R"({"id":"c2","title":"","durationMs":1,"edits":{"cuts":[1.5]}}]})",
       "invalid edit draft: c2: cut out of range: 1.5"},
      {R"({"v":1,"cuts":[],"deleted":[],"removedLines":[],"trim":{"l":0,"r":1},"clips":[)"
       R"({"id":"c7","title":"","durationMs":1,"edits":{"trim":{"l":0.6,"r":0.2}}}]})",
       "invalid edit draft: c7: trim out of range: l=0.6 r=0.2 (need 0 <= l < r <= 1)"},
  };
  for (const auto& [draft, message] : cases) {
    auto saved = save(draft);
    ASSERT_FALSE(saved) << draft;
    EXPECT_EQ(saved.error().text(), message);
  }
  EXPECT_EQ(*text("SELECT edits_json FROM media_edits WHERE media_id = 'm1'"), before);
  // Well formed but naming no segment.
  EXPECT_TRUE(save(R"({"v":1,"cuts":[],"deleted":["9.999"],"removedLines":[],"trim":{"l":0,"r":1},"clips":[]})"));
}

TEST_F(EditDraftStore, SavesTheNormalisedCanonicalTextAndReadsItBack) {
  auto none = load_edit_set(store(), "never");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto saved = save(R"({"v":1,"cuts":[0.3,0.1,0.102],"deleted":[],"removedLines":[2,2],"trim":{"l":0,"r":1},)"
                    R"("clips":[{"id":"x","title":"X","durationMs":10,"edits":{"cuts":[0.5,0.503,0.507]}}],"z":1})",
                    "no-such-item");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->cuts, (std::vector<double>{0.1, 0.3}));
  const std::string canonical =
      R"({"v":1,"cuts":[0.1,0.3],"deleted":[],"removedLines":[2,2],"trim":{"l":0.0,"r":1.0},)"
      R"("clips":[{"id":"x","title":"X","durationMs":10.0,"edits":{"cuts":[0.5,0.507],"deleted":[],)"
      R"("removedLines":[],"trim":{"l":0.0,"r":1.0}}}]})";
  EXPECT_EQ(*text("SELECT edits_json FROM media_edits WHERE media_id = 'no-such-item'"), canonical);
  auto loaded = load_edit_set(store(), "no-such-item");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(*serialize_edit_set(**loaded), canonical);
  EXPECT_EQ(*text("SELECT device_id FROM media_edits WHERE media_id = 'no-such-item'"), store().device_id());
}

TEST_F(EditDraftStore, ASecondSaveKeepsCreatedAtAndRevivesASoftDeletedRow) {
  ASSERT_TRUE(save(kEmptyDraft));
  exec("UPDATE media_edits SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00', "
       "deleted_at = '2021-01-01 00:00:00' WHERE media_id = 'm1'");
  auto gone = load_edit_set(store(), "m1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  ASSERT_TRUE(save(R"({"v":1,"cuts":[0.5],"deleted":[],"removedLines":[],"trim":{"l":0,"r":1},"clips":[]})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_edits WHERE media_id = 'm1' AND deleted_at IS NULL"), 1);
  EXPECT_EQ(*text("SELECT created_at FROM media_edits WHERE media_id = 'm1'"), "2020-01-01 00:00:00");
  EXPECT_NE(*text("SELECT updated_at FROM media_edits WHERE media_id = 'm1'"), "2020-01-01 00:00:00");
  auto back = load_edit_set(store(), "m1");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->cuts, std::vector<double>{0.5});
}

TEST_F(EditDraftStore, AStoredTextThatNoLongerReadsIsAnError) {
  exec("INSERT INTO media_edits (media_id, edits_json, created_at, updated_at) "
       "VALUES ('bad', '{\"v\":1}', datetime('now'), datetime('now'))");
  auto loaded = load_edit_set(store(), "bad");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "invalid edit draft: stored edit draft for bad unreadable: missing field `cuts`");
}

}  // namespace
}  // namespace quorvane::core
