// Edit drafts: reading rules, canonical text, cut normalisation, the check messages, segment
// keys, and the media_edits row (upsert, created_at kept, revive after a soft delete).
#include "core/edit_drafts.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "runtime/subprocess.hpp"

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

// The keys an older page wrote: its own formula, run by node over awkward and random starts,
// against the reader's copy of it.
TEST(LegacySegmentKey, IsTheKeyTheOlderPageWrote) {
  std::vector<double> starts = {0.0, 0.7585, 0.0625, 0.1235, 0.9995, 0.25, 1.0, 0.0005, 0.0015, 0.4995};
  for (int k = 1; k < 2000; k += 2) starts.push_back(k / 2000.0);  // every half-thousandth
  for (int k = 1; k < 1024; k += 7) starts.push_back(k / 1024.0);
  std::mt19937_64 random(67);
  std::uniform_int_distribution<int> ms(1, 59999);
  for (int i = 0; i < 400; ++i) {
    const int duration = 1000 + ms(random);
    starts.push_back(static_cast<double>(ms(random) % duration) / duration);
  }
  std::string list;
  for (double start : starts) list += fmt::format("{}{:.17g}", list.empty() ? "" : ",", start);
  const std::string script =
      "const key = (start) => { const rounded = Math.round(Math.abs(start) * 1000 + 1e-9) / 1000;"
      " const text = rounded.toFixed(3); return start < 0 && rounded !== 0 ? `-${text}` : text; };"
      "process.stdout.write([" + list + "].map(key).join(String.fromCharCode(10)));";
  auto node = run({.program = "node", .args = {"-e", script}});
  ASSERT_TRUE(node && node->success()) << (node ? node->stderr_text : node.error());
  std::istringstream page_keys(node->stdout_text);
  std::size_t differ = 0;
  for (double start : starts) {
    std::string page_key;
    ASSERT_TRUE(std::getline(page_keys, page_key)) << start;
    EXPECT_EQ(legacy_segment_key(start), page_key) << fmt::format("{:.17g}", start);
    if (page_key != segment_key(start)) ++differ;
  }
  // The half-thousandths are where the two rules part; the reader has to know both.
  EXPECT_GT(differ, 0u);
  EXPECT_EQ(legacy_segment_key(0.7585), "0.759");
  EXPECT_EQ(legacy_segment_key(0.7584999999999), "0.759");
  EXPECT_EQ(segment_key(0.7585), "0.758");
}

TEST(EditSections, AreTheBoundsInOrderAndDeletedByTheirKeyOrTheOlderPagesKey) {
  struct Case {
    std::vector<double> cuts;
    std::vector<std::string> deleted;
    EditTrim trim;
    // start, key and the keys that delete it, per section
    std::vector<std::tuple<double, std::string, std::vector<std::string>>> expected;
  };
  using Keys = std::vector<std::string>;
  const Case cases[] = {
      {{}, {}, {0, 1}, {{0, "0.000", {}}}},
      {{0.6, 0.3}, {"0.300"}, {0, 1}, {{0, "0.000", {}}, {0.3, "0.300", Keys{"0.300"}}, {0.6, "0.600", {}}}},
      // Within 0.001 of a trim edge, or outside the window, a cut splits nothing.
      {{0.2005, 0.5, 0.7995, 0.9}, {"0.200"}, {0.2, 0.8}, {{0.2, "0.200", Keys{"0.200"}}, {0.5, "0.500", {}}}},
      // 0.7585 lies just below the half: "0.758" by its exact value, "0.759" as the older page
      // wrote it; either deletes it, and a key naming no section changes nothing.
      {{0.7585}, {"0.759"}, {0, 1}, {{0, "0.000", {}}, {0.7585, "0.758", Keys{"0.759"}}}},
      {{0.7585}, {"0.758"}, {0, 1}, {{0, "0.000", {}}, {0.7585, "0.758", Keys{"0.758"}}}},
      {{0.7585}, {"0.759", "0.758", "9.999"}, {0, 1}, {{0, "0.000", {}}, {0.7585, "0.758", Keys{"0.758", "0.759"}}}},
      // The older key of the trim edge is the exact key of the next section: it is that one's.
      {{0.75949999999995},
       {"0.759"},
       {0.7584999999999, 1},
       {{0.7584999999999, "0.758", {}}, {0.75949999999995, "0.759", Keys{"0.759"}}}},
      // Where both rules agree the one key is listed once.
      {{0.0625}, {"0.063"}, {0, 1}, {{0, "0.000", {}}, {0.0625, "0.063", Keys{"0.063"}}}},
  };
  for (const auto& c : cases) {
    const auto sections = edit_sections(c.cuts, c.deleted, c.trim);
    ASSERT_EQ(sections.size(), c.expected.size()) << c.cuts.size();
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const auto& [start, key, deleted_by] = c.expected[i];
      EXPECT_EQ(sections[i].start, start) << i;
      EXPECT_EQ(sections[i].end, i + 1 < sections.size() ? std::get<0>(c.expected[i + 1]) : c.trim.r) << i;
      EXPECT_EQ(sections[i].key, key) << i;
      EXPECT_EQ(sections[i].deleted_by, deleted_by) << i;
      EXPECT_EQ(sections[i].deleted(), !deleted_by.empty()) << i;
    }
  }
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
