#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/file_presence_cache.hpp"
#include "core/library_listing.hpp"
#include "core/search.hpp"
#include "core/search_facets.hpp"
#include "core/search_text.hpp"
#include "core/search_vectors.hpp"
#include "core/settings.hpp"
#include "search/search_fixture.hpp"

namespace quorvane::testing {
namespace {

using Vec = std::vector<float>;

// Five dimensions so the cosines below come out exact: |(3,9,3,1,0)| = 10, |(29,95,3,5,10)| = 100.
const Vec kQuery = {1, 0, 0, 0, 0};
const Vec kCos1 = {2, 0, 0, 0, 0};
const Vec kCos08 = {4, 3, 0, 0, 0};
const Vec kCos06 = {3, 4, 0, 0, 0};
const Vec kCos05 = {1, 1, 1, 1, 0};
const Vec kCos03 = {3, 9, 3, 1, 0};
const Vec kCos029 = {29, 95, 3, 5, 10};

float rank_score(int rank) { return 1.0f / static_cast<float>(rank + 61); }

class HybridSearch : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    table_->vectors["budget review"] = kQuery;
  }
};

TEST_F(HybridSearch, AnItemAtTheTopOfAllThreeLegsScoresThreeSixtyFirsts) {
  add_item({.id = "x", .title = "Roadmap", .transcript = "budget review for the quarter"});
  add_chunk("x", "the budget review chunk", kCos1, 1000, 2000);
  tag("x", "Budget");
  load_model();

  auto hits = search("budget review", 30, /*vector=*/true);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].source, "fts+vector+facet");
  EXPECT_EQ(hits[0].score, rank_score(0) + rank_score(0) + rank_score(0));
  EXPECT_NEAR(hits[0].score, 3.0 / 61.0, 1e-6);
  // The score goes out as the shortest text of the 32-bit value.
  EXPECT_EQ(core::search_hit_json(hits[0])["score"].dump(), "0.049180325");
  // The full-text snippet wins over the chunk text; the span still comes from the chunk.
  EXPECT_EQ(hits[0].snippet_marked,
            "\xEE\x80\x80"
            "budget"
            "\xEE\x80\x81"
            " "
            "\xEE\x80\x80"
            "review"
            "\xEE\x80\x81"
            " for the quarter");
  EXPECT_EQ(hits[0].snippet, "budget review for the quarter");
  EXPECT_EQ(hits[0].start_ms, 1000);
  EXPECT_EQ(hits[0].end_ms, 2000);
}

TEST_F(HybridSearch, FusionOrdersByScoreThenBestSimilarityThenFirstSight) {
  add_item({.id = "x", .title = "Item X", .transcript = "budget review", .created_at = "2024-01-02 00:00:00"});
  add_item({.id = "v",
            .title = "Item V",
            .transcript = "a budget review with many more words in it than the other transcript has"});
  add_chunk("v", "chunk of v", kCos05, 10, 20);
  add_item({.id = "y", .title = "Item Y"});
  add_chunk("y", "chunk of y", kCos06, 30, 40);
  add_item({.id = "w", .title = "Item W", .transcript = "nothing that matches"});
  speakers("w", R"({"0":"Budget Reviewer","1":"Someone"})");
  load_model();

  auto hits = search("budget review", 30, true);
  ASSERT_EQ(ids(hits), (std::vector<std::string>{"v", "y", "x", "w"}));
  EXPECT_EQ(hits[0].score, rank_score(1) + rank_score(1));  // second in both the fts and the vector list
  EXPECT_EQ(hits[0].source, "fts+vector");
  EXPECT_EQ(hits[1].score, rank_score(0));
  EXPECT_EQ(hits[1].source, "vector");
  EXPECT_EQ(hits[2].score, rank_score(0));  // same score as y, but no similarity
  EXPECT_EQ(hits[2].source, "fts");
  EXPECT_EQ(hits[3].score, rank_score(0));  // same again, seen after x
  EXPECT_EQ(hits[3].source, "facet");

  // A hit only the vector leg found shows its chunk.
  EXPECT_EQ(hits[1].snippet, "chunk of y");
  EXPECT_EQ(hits[1].snippet_marked, std::nullopt);
  EXPECT_EQ(hits[1].start_ms, 30);
  EXPECT_EQ(hits[1].end_ms, 40);

  // Without the vector leg the same query fuses two legs only.
  auto plain = search("budget review", 30, false);
  EXPECT_EQ(ids(plain), (std::vector<std::string>{"x", "w", "v"}));
}

TEST_F(HybridSearch, VectorLegUsesKnownVectorsOnlyWhenAllowed) {
  table_->vectors["quiet morning"] = kQuery;
  table_->vectors["quiet"] = kQuery;
  add_item({.id = "at-threshold", .title = "One"});
  add_chunk("at-threshold", "exactly point three", kCos03);
  add_item({.id = "below", .title = "Two"});
  add_chunk("below", "point two nine", kCos029);
  add_item({.id = "best-later", .title = "Three"});
  add_chunk("best-later", "weaker chunk", kCos06, 100, 200);
  add_chunk("best-later", "stronger chunk", kCos08, 300, 400);
  add_chunk("best-later", "equally strong chunk", kCos08, 500, 600);
  add_item({.id = "other-dimension", .title = "Four"});
  add_chunk("other-dimension", "three floats", {1, 0, 0});

  // The search never loads the model itself.
  EXPECT_TRUE(search("quiet morning", 30, true).empty());
  EXPECT_TRUE(table_->calls.empty());
  load_model();

  auto hits = search("quiet morning", 30, true);
  ASSERT_EQ(ids(hits), (std::vector<std::string>{"best-later", "at-threshold"}));
  // The strictly better chunk replaces the first; an equal one later does not.
  EXPECT_EQ(hits[0].snippet, "stronger chunk");
  EXPECT_EQ(hits[0].start_ms, 300);
  EXPECT_EQ(hits[0].end_ms, 400);

  // One word, the vector flag off, or a query the runner cannot embed: no vector leg.
  EXPECT_TRUE(search("quiet", 30, true).empty());
  EXPECT_TRUE(search("quiet morning", 30, false).empty());
  EXPECT_TRUE(search("unknown words", 30, true).empty());
  EXPECT_EQ(table_->calls, (std::vector<std::string>{"quiet morning", "unknown words"}));
}

TEST_F(HybridSearch, CachesAreReadAgainOnlyWhenTheirRowsChange) {
  table_->vectors["quiet morning"] = kQuery;
  add_item({.id = "a", .title = "A", .transcript = "x"});
  add_chunk("a", "chunk a", kCos08);
  load_model();

  EXPECT_EQ(ids(search("quiet morning", 30, true)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(index_.vectors.builds(), 1u);
  const auto facet_builds = store().facet_names().builds();

  // Writes that touch no chunk, no name and no item's liveness keep both caches.
  ASSERT_TRUE(core::set_meta(store(), "unrelated", "1"));
  write("UPDATE media_items SET title = 'Renamed' WHERE id = 'a'");
  write("UPDATE transcripts SET text = 'y' WHERE media_id = 'a'");
  write("UPDATE media_chunks SET needs_embedding = 0");
  auto kept = search("quiet morning", 30, true);
  ASSERT_EQ(ids(kept), (std::vector<std::string>{"a"}));
  EXPECT_EQ(kept[0].item.title, "Renamed") << "items are read fresh, not from the cache";
  EXPECT_EQ(index_.vectors.builds(), 1u);
  EXPECT_EQ(store().facet_names().builds(), facet_builds);

  // Each change of a chunk, a vector or an item's liveness is seen by the next search.
  struct Step {
    std::string sql;
    std::vector<std::string> found;
  } steps[] = {
      {"INSERT INTO media_items (id, sha256, rel_path, kind, mime, title, source, created_at, updated_at) "
       "VALUES ('b', '', '', 'video', 'video/mp4', 'B', 'import', 'x', 'x');"
       "INSERT INTO media_chunks (id, media_id, chunk_ix, text, embedding, needs_embedding) "
       "VALUES ('b-0', 'b', 0, 'chunk b', (SELECT embedding FROM media_chunks WHERE media_id = 'a'), 0)",
       {"a", "b"}},
      {"UPDATE media_chunks SET embedding = NULL WHERE media_id = 'a'", {"b"}},
      {"UPDATE media_items SET deleted_at = 'x' WHERE id = 'b'", {}},
      {"UPDATE media_items SET deleted_at = NULL WHERE id = 'b'", {"b"}},
      {"DELETE FROM media_chunks WHERE media_id = 'b'", {}},
  };
  // Each is applied to the set in memory: it is never read whole again. (So was the rename: the
  // set holds the titles of its items.)
  std::size_t updates = index_.vectors.updates();
  for (const auto& step : steps) {
    ASSERT_TRUE(store().write().with([&](sqlite::Database& db) { return db.exec(step.sql); }));
    auto found = ids(search("quiet morning", 30, true));
    std::sort(found.begin(), found.end());  // equal cosines come in no set order
    EXPECT_EQ(found, step.found) << step.sql;
    EXPECT_EQ(index_.vectors.updates(), ++updates) << step.sql;
    EXPECT_EQ(index_.vectors.builds(), 1u) << step.sql;
  }
  const std::size_t builds = 1;

  // A tag link or a speaker name changes the facet names.
  const auto names_before = store().facet_names().builds();
  tag("a", "Quiet");
  EXPECT_EQ(ids(search("qui")), (std::vector<std::string>{"a"}));
  speakers("a", R"({"0":"Morna"})");
  EXPECT_EQ(ids(search("morn")), (std::vector<std::string>{"a"}));
  EXPECT_EQ(store().facet_names().builds(), names_before + 2);

  // A query of another dimension rebuilds the vectors as well.
  table_->vectors["short vector"] = {1, 0, 0};
  EXPECT_TRUE(search("short vector", 30, true).empty());
  EXPECT_EQ(index_.vectors.builds(), builds + 1);
}

// While the first read of the vectors runs in the background, a search answers from its other
// legs; the read it then makes is the one later searches use.
TEST_F(HybridSearch, VectorsReadInTheBackgroundAreUsedOnceThere) {
  table_->vectors["quiet morning"] = kQuery;
  add_item({.id = "by-text", .title = "Quiet morning"});
  add_item({.id = "by-vector", .title = "B"});
  add_chunk("by-vector", "chunk b", kCos08);
  load_model();

  index_.vectors.expect_warm();
  auto before = search("quiet morning", 30, true);
  ASSERT_EQ(ids(before), (std::vector<std::string>{"by-text"}));
  EXPECT_EQ(index_.vectors.builds(), 0u);

  auto own = sqlite::Database::open(db_path_, sqlite::OpenMode::ReadOnly);
  ASSERT_TRUE(own) << own.error();
  ASSERT_TRUE(index_.vectors.warm(*own));
  auto after = search("quiet morning", 30, true);
  EXPECT_EQ(ids(after), (std::vector<std::string>{"by-text", "by-vector"}));
  EXPECT_EQ(index_.vectors.builds(), 1u);

  // A read that cannot happen hands the first read back to the searches.
  core::ChunkVectorCache cache;
  auto current = [&] {
    return store().read().with([&](sqlite::Database& db) { return cache.current(db, kQuery.size()); });
  };
  cache.expect_warm();
  auto waiting = current();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, nullptr);
  cache.cancel_warm();
  auto read = current();
  ASSERT_TRUE(read);
  ASSERT_NE(*read, nullptr);
  EXPECT_EQ((*read)->size(), 1u);
}

TEST_F(HybridSearch, TrashedItemsAreNeverReturned) {
  table_->vectors["budget review"] = kQuery;
  add_item({.id = "gone", .title = "budget review", .transcript = "budget review"});
  add_chunk("gone", "budget review chunk", kCos1);
  tag("gone", "Budget");
  speakers("gone", R"({"0":"Review Person"})");
  add_item({.id = "kept", .title = "Kept", .transcript = "budget review kept"});
  load_model();
  ASSERT_EQ(search("budget review", 30, true).size(), 2u);

  trash("gone");
  EXPECT_EQ(ids(search("budget review", 30, true)), (std::vector<std::string>{"kept"}));

  // A trashed item without a full-text row keeps the counts apart: every search reconciles,
  // which adds nothing for it, and the search still works.
  write("DELETE FROM media_fts WHERE media_id = 'gone'");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ids(search("budget review", 30, true)), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_fts WHERE media_id = 'gone'"), 0);
  }
}

// On a small library the counts come before the search; on a large one (here a row far out in
// the rowids) they run beside it, and a search that finds rows missing is made again.
TEST_F(HybridSearch, MissingFullTextRowsAreRestoredAndFound) {
  add_item({.id = "a", .title = "Lecture", .transcript = "photosynthesis explained"});
  EXPECT_EQ(ids(search("photosynthesis")), (std::vector<std::string>{"a"}));
  write("DELETE FROM media_fts");
  EXPECT_EQ(ids(search("photosynthesis")), (std::vector<std::string>{"a"})) << "small";
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_fts"), 1);

  add_item({.id = "near", .title = "Near", .transcript = "nearby notes"});
  add_item({.id = "far", .title = "Far", .transcript = "photosynthesis far away"});
  write("DELETE FROM media_fts WHERE media_id = 'far'");
  write("INSERT INTO media_fts (rowid, media_id, title, transcript) VALUES (900000, 'far', 'Far', 'far away')");
  EXPECT_EQ(ids(search("far")), (std::vector<std::string>{"far"}));
  write("DELETE FROM media_fts WHERE media_id = 'a'");
  EXPECT_EQ(ids(search("photosynthesis")), (std::vector<std::string>{"a"})) << "large";
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_fts"), 3);
}

TEST_F(HybridSearch, ExactTitleIsPromotedFromBeyondTheLimit) {
  add_item({.id = "t1", .title = "Standup one", .transcript = "daily standup"});
  add_item({.id = "t2", .title = "Standup two", .transcript = "daily standup"});
  add_item({.id = "exact",
            .title = "  Daily\tSTANDUP ",
            .transcript = "the daily standup where we talked about a great many different things"});
  auto hits = search("daily   standup", 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].item.id, "exact");
  EXPECT_EQ(hits[0].source, "title");
  EXPECT_EQ(hits[0].score, 1.0f);

  // Quote characters stay part of the words for the title comparison.
  auto quoted = search("\"daily standup\"", 3);
  ASSERT_EQ(quoted.size(), 3u);
  EXPECT_NE(quoted[0].source, "title");
  EXPECT_EQ(quoted[2].item.id, "exact");
}

// The full-text rows' items and titles are kept with the connection between searches; every
// write, by whichever connection, is seen by the next search.
TEST_F(HybridSearch, KeptFullTextItemsFollowEveryWrite) {
  add_item({.id = "a", .title = "Notes", .transcript = "daily standup notes"});
  add_item({.id = "b", .title = "Other", .transcript = "the daily standup of a long week"});
  struct Step {
    std::string sql;
    std::vector<std::string> found;
    bool promoted = false;
  } steps[] = {
      {"", {"a", "b"}},
      {"UPDATE media_items SET title = 'Daily standup' WHERE id = 'b'", {"b", "a"}, true},
      {"UPDATE media_items SET deleted_at = 'x' WHERE id = 'a'", {"b"}, true},
      {"UPDATE media_items SET title = 'Weekly' WHERE id = 'b'", {"b"}},
      {"UPDATE media_items SET deleted_at = NULL WHERE id = 'a'", {"a", "b"}},
      {"DELETE FROM media_items WHERE id = 'b'", {"a"}},
  };
  for (const auto& step : steps) {
    if (!step.sql.empty()) write(step.sql);
    for (int round = 0; round < 2; ++round) {  // the second from what the first kept
      auto hits = search("daily standup");
      EXPECT_EQ(ids(hits), step.found) << step.sql;
      ASSERT_FALSE(hits.empty()) << step.sql;
      EXPECT_EQ(hits[0].source == "title", step.promoted) << step.sql;
    }
  }
}

// What a shown vector hit takes from the set in memory (its chunk's snippet and span, its item's
// title) follows every edit applied to the set, as a set read afresh gives it.
TEST_F(HybridSearch, ShownVectorHitsFollowEveryEditOfTheirRows) {
  table_->vectors["quiet morning"] = kQuery;
  add_item({.id = "a", .title = "A", .transcript = "nothing alike"});
  add_chunk("a", "weaker chunk of a", kCos06, 10, 20);  // a-0
  add_chunk("a", "best chunk of a", kCos08, 30, 40);    // a-1
  add_item({.id = "b", .title = "B"});
  add_chunk("b", "chunk of b", kCos05, 50, 60);  // b-2
  add_item({.id = "c", .title = "C"});
  add_chunk("c", "chunk of c", kCos1, 70, 80);  // c-3
  load_model();
  auto json_of = [](const std::vector<core::SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(core::search_hit_json(hit).dump());
    return out;
  };
  ASSERT_EQ(ids(search("quiet morning", 30, true)), (std::vector<std::string>{"c", "a", "b"}));
  ASSERT_EQ(index_.vectors.builds(), 1u);

  struct Step {
    std::string sql;
    std::vector<std::string> found;
    std::string snippet_of_a;  // what a's hit shows, when it is found
    std::optional<std::int64_t> start_of_a;
  } const steps[] = {
      {"UPDATE media_chunks SET text = 'edited text of a' WHERE id = 'a-1'", {"c", "a", "b"}, "edited text of a", 30},
      {"UPDATE media_chunks SET start_ms = 35, end_ms = 45 WHERE id = 'a-1'", {"c", "a", "b"}, "edited text of a", 35},
      {"UPDATE media_chunks SET start_ms = NULL WHERE id = 'a-1'", {"c", "a", "b"}, "edited text of a", std::nullopt},
      {"DELETE FROM media_chunks WHERE id = 'a-1'", {"c", "a", "b"}, "weaker chunk of a", 10},
      {"UPDATE media_items SET deleted_at = 'x' WHERE id = 'c'", {"a", "b"}, "weaker chunk of a", 10},
      {"UPDATE media_items SET title = 'Quiet morning' WHERE id = 'b'", {"b", "a"}, "weaker chunk of a", 10},
      {"UPDATE media_items SET deleted_at = NULL WHERE id = 'c'", {"b", "c", "a"}, "weaker chunk of a", 10},
      {"UPDATE media_chunks SET media_id = 'c' WHERE id = 'a-0'", {"b", "c"}, "", std::nullopt},
  };
  for (const auto& step : steps) {
    write(step.sql);
    auto hits = search("quiet morning", 30, true);
    EXPECT_EQ(ids(hits), step.found) << step.sql;
    for (const auto& hit : hits) {
      if (hit.item.id != "a") continue;
      EXPECT_EQ(hit.snippet, step.snippet_of_a) << step.sql;
      EXPECT_EQ(hit.start_ms, step.start_of_a) << step.sql;
    }
    core::SemanticIndex fresh{table_factory(table_)};
    ASSERT_TRUE(fresh.model.load());
    auto afresh = core::search_media_hybrid(store(), &fresh, "quiet morning", 30, true);
    ASSERT_TRUE(afresh) << afresh.error().text();
    EXPECT_EQ(json_of(hits), json_of(*afresh)) << step.sql;
  }
  // Every edit was applied to the set kept since the first search, never by reading it whole.
  EXPECT_EQ(index_.vectors.builds(), 1u);

  // Pages asked for after the set changed under a scan are not given: the scan's hits are read
  // from their rows instead.
  auto current = [&] {
    auto list = store().read().with([&](sqlite::Database& db) { return index_.vectors.current(db, kQuery.size()); });
    EXPECT_TRUE(list && *list);
    return list ? *list : nullptr;
  };
  const auto list = current();
  ASSERT_NE(list, nullptr);
  std::uint64_t state = 0;
  const auto hits = list->held_best_per_item(kQuery, 10, {}, &state);
  ASSERT_TRUE(hits && !hits->empty());
  const std::int64_t rowid = hits->front().chunk_rowid;
  ASSERT_TRUE(list->held_pages(std::vector<std::int64_t>{rowid}, state));
  write("UPDATE media_chunks SET text = 'changed meanwhile' WHERE rowid = ?1", rowid);
  ASSERT_EQ(current(), list);  // applied to the same set
  EXPECT_FALSE(list->held_pages(std::vector<std::int64_t>{rowid}, state));
  EXPECT_FALSE(list->held_titles(*hits, state));
  std::uint64_t now = 0;
  ASSERT_TRUE(list->held_best_per_item(kQuery, 10, {}, &now));
  const auto pages = list->held_pages(std::vector<std::int64_t>{rowid}, now);
  ASSERT_TRUE(pages);
  EXPECT_EQ(pages->front().snippet, "changed meanwhile");
}

// A shown hit's marked snippet is FTS5's snippet of its row, whether the full-text leg made it
// while reading its first candidates or the page's read made it afterwards (a title promoted
// from beyond the limit, a hit lifted by the vector leg).
TEST_F(HybridSearch, SnippetsAreTheRowsOwnWhereverTheHitComesFrom) {
  for (int i = 0; i < 6; ++i) {
    std::string text;
    for (int w = 0; w < 40; ++w) text += (w % (7 + i) == 0 ? "budget review " : "filler words here ");
    add_item({.id = "i" + std::to_string(i), .title = "Item " + std::to_string(i), .transcript = text});
  }
  add_item({.id = "exact", .title = "Budget Review", .transcript = "at the end a budget review. then more"});
  add_chunk("i5", "budget review", kCos1);
  load_model();

  const std::string expression = core::fts_match_expression("budget review");
  auto own_snippet = [&](const std::string& id) {
    std::optional<std::string> snippet;
    auto read = store().read().with([&](sqlite::Database& db) {
      return core::sql::each_row(db,
                                 "SELECT snippet(media_fts, -1, '\xEE\x80\x80', '\xEE\x80\x81', '…', 12) "
                                 "FROM media_fts WHERE media_fts MATCH ?1 AND media_id = ?2",
                                 [&](sqlite::Statement& row) { snippet = row.get<std::string>(0); }, expression, id);
    });
    EXPECT_TRUE(read);
    return snippet;
  };
  struct Case {
    std::uint64_t limit;
    bool vector;
  } const cases[] = {{1, false}, {2, false}, {30, false}, {2, true}, {30, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << (c.vector ? " with vectors" : ""));
    auto hits = search("budget review", c.limit, c.vector);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].item.id, "exact");
    if (c.vector && c.limit >= 2) {
      EXPECT_EQ(hits[1].item.id, "i5");
    }
    for (const auto& hit : hits) {
      ASSERT_TRUE(hit.snippet_marked) << hit.item.id;
      EXPECT_EQ(hit.snippet_marked, own_snippet(hit.item.id)) << hit.item.id;
    }
  }
}

TEST_F(HybridSearch, FacetsMatchWordStartsOfTagAndSpeakerNames) {
  add_item({.id = "tagged",
            .title = "Meeting",
            .transcript = "hello",
            .segments_json = R"([{"startMs":0,"endMs":900,"text":"hello"},)"
                             R"({"startMs":1000,"endMs":2500,"text":"  The QUARTERLY numbers  "}])"});
  tag("tagged", "Quarterly Review");
  add_item({.id = "spoken", .title = "Call", .transcript = "hi"});
  speakers("spoken", R"({"0":"Ada Lovelace"})");
  add_item({.id = "bad-names", .title = "Other", .transcript = "hi"});
  speakers("bad-names", R"({"0":"Ada","1":7})");

  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"qua", {"tagged"}},       {"rev", {"tagged"}}, {"view", {}},
      {"QUARTERLY", {"tagged"}}, {"\"qua\"", {}},      // quotes stay in the facet words (and nothing else matches)
      {"lov", {"spoken"}},       {"ada", {"spoken"}},  // names of a row whose JSON is no object of texts count for
                                                       // nothing
  };
  for (const auto& c : cases) EXPECT_EQ(ids(search(c.query)), c.ids) << c.query;

  // A facet-only hit takes its snippet and span from the first segment holding a query word.
  auto hits = search("qua");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].source, "facet");
  EXPECT_EQ(hits[0].snippet, "The QUARTERLY numbers");
  EXPECT_EQ(hits[0].snippet_marked, std::nullopt);
  EXPECT_EQ(hits[0].start_ms, 1000);
  EXPECT_EQ(hits[0].end_ms, 2500);
  EXPECT_EQ(hits[0].item.tag_ids.size(), 1u);

  // Speaker names reach the item; no segments means no span and no snippet.
  auto spoken = search("lov");
  ASSERT_EQ(spoken.size(), 1u);
  EXPECT_EQ(spoken[0].item.speaker_names_json, R"({"0":"Ada Lovelace"})");
  EXPECT_EQ(spoken[0].snippet, std::nullopt);
  EXPECT_EQ(spoken[0].start_ms, std::nullopt);
  EXPECT_EQ(spoken[0].end_ms, std::nullopt);
}

// The shown items' names, tags and file flags are the ones a listing gives, whether the names and
// tags held in memory are current, missing or stale, and before or after the folder's names are read.
TEST_F(HybridSearch, ShownItemsCarryTheNamesTagsAndFileFlagsOfAListing) {
  add_item({.id = "here", .title = "One", .transcript = "budget"});
  add_item({.id = "gone", .title = "Two", .transcript = "budget"});
  write("UPDATE media_items SET rel_path = id || '.mp4'");
  std::ofstream(media_root_ / "here.mp4") << "x";
  tag("here", "Alpha");
  speakers("gone", R"({"0":"Ann"})");

  struct Step {
    std::string state;
    std::function<void()> make;
  };
  const std::vector<Step> steps = {
      {"nothing held yet", [] {}},
      {"held after a listing", [&] { ASSERT_TRUE(core::list_media(store())); }},
      {"held, then a tag and names changed", [&] {
         tag("gone", "Beta");
         speakers("here", R"({"0":"Bo"})");
       }},
      {"the folder's names read", [&] {
         store().file_presence().start();
         ASSERT_TRUE(store().file_presence().wait_whole(std::chrono::seconds(10)));
       }},
  };
  for (const auto& step : steps) {
    step.make();
    const auto hits = search("budget");
    auto listed = core::list_media(store());
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(hits.size(), 2u) << step.state;
    for (const auto& hit : hits) {
      auto same = std::ranges::find(*listed, hit.item.id, &core::MediaItem::id);
      ASSERT_NE(same, listed->end()) << step.state;
      EXPECT_EQ(hit.item.tag_ids, same->tag_ids) << step.state << ": " << hit.item.id;
      EXPECT_EQ(hit.item.speaker_names_json, same->speaker_names_json) << step.state << ": " << hit.item.id;
      EXPECT_EQ(hit.item.media_missing, hit.item.id == "gone") << step.state << ": " << hit.item.id;
      EXPECT_EQ(hit.item.media_missing, same->media_missing) << step.state << ": " << hit.item.id;
    }
  }
  // The last two steps' items carry what was changed.
  auto hits = search("budget");
  auto gone = std::ranges::find(hits, std::string("gone"), [](const core::SearchHit& hit) { return hit.item.id; });
  ASSERT_NE(gone, hits.end());
  EXPECT_EQ(gone->item.tag_ids.size(), 1u);
}

// Facet hits of equal match counts come newest first; of equal times, items with tags before
// items with speaker names only, each by id, greatest first (the order the names were once
// read in, walking the live items newest first).
TEST_F(HybridSearch, FacetTiesComeInTheirSetOrder) {
  for (const std::string id : {"t-1", "s-2", "t-3", "s-4", "both-5"}) {
    add_item({.id = id, .title = "Item", .transcript = "words"});
    if (id.starts_with("t") || id.starts_with("both")) tag(id, "Zeta " + id);
    if (id.starts_with("s") || id.starts_with("both")) speakers(id, R"({"0":"Zeta Jones"})");
  }
  add_item({.id = "a-newer", .title = "Item", .transcript = "words", .created_at = "2024-02-01 10:00:00"});
  speakers("a-newer", R"({"0":"Zeta"})");
  EXPECT_EQ(ids(search("zeta")), (std::vector<std::string>{"a-newer", "t-3", "t-1", "both-5", "s-4", "s-2"}));
}

TEST_F(HybridSearch, LimitIsClampedAndBlankQueriesTouchNothing) {
  for (int i = 0; i < 120; ++i) add_item({.id = "item" + std::to_string(i), .title = "Common", .transcript = "x"});
  EXPECT_EQ(search("common", 0).size(), 1u);
  EXPECT_EQ(search("common", 500).size(), 100u);
  EXPECT_EQ(search("common", 30).size(), 30u);

  write("DROP TABLE media_fts");
  for (const char* blank : {"", "   ", "\"\"", " \" \"\" "}) {
    auto hits = core::search_media_hybrid(store(), &index_, blank, 30, true);
    ASSERT_TRUE(hits) << hits.error().text();
    EXPECT_TRUE(hits->empty());
  }
  auto broken = core::search_media_hybrid(store(), &index_, "common", 30, false);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("sqlite: ")) << broken.error().text();
}

TEST_F(HybridSearch, OneCharacterMatchesAWholeTokenTwoArePrefixes) {
  add_item({.id = "a", .title = "Plan", .transcript = "a b"});
  add_item({.id = "ab", .title = "Plan", .transcript = "abc"});
  EXPECT_EQ(ids(search("a")), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids(search("ab")), (std::vector<std::string>{"ab"}));
}

// What the user types reaches the full-text engine as plain words: an inner quote cannot end
// the phrase early and "title:" is not a column filter.
TEST_F(HybridSearch, QuotesAndColonsAreSearchedAsText) {
  add_item({.id = "colon", .title = "Notes", .transcript = "the title: secret was shared"});
  add_item({.id = "titled", .title = "secret plans", .transcript = "nothing here"});
  add_item({.id = "quote", .title = "Clip", .transcript = "it's fine, said \"Bo\""});
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"title:secret", {"colon"}},
      {"it\"s", {"quote"}},
      {"\"Bo\" it\"s", {"quote"}},
      {"fine\" OR \"nothing", {}},
      {"transcript:nothing", {}},
      {"secret*", {"colon", "titled"}},
  };
  for (const auto& c : cases) {
    auto hits = core::search_media_hybrid(store(), &index_, c.query, 30, false);
    ASSERT_TRUE(hits) << c.query << ": " << hits.error().text();
    auto found = ids(*hits);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.ids) << c.query;
  }
}

TEST_F(HybridSearch, SummaryIsFoldedIntoTheFullTextRow) {
  add_item({.id = "with", .title = "Talk", .transcript = "spoken words"});
  add_item({.id = "without", .title = "Clip"});
  write("DELETE FROM transcripts WHERE media_id = 'without'");

  struct Case {
    std::string id;
    std::string extra;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"with", "  a summary \n", "spoken words\na summary"},
      {"with", "   ", "spoken words"},
      {"without", " only the summary ", "only the summary"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(core::reindex_fts_with_extra(store(), c.id, c.extra));
    EXPECT_EQ(text("SELECT transcript FROM media_fts WHERE media_id = '" + c.id + "'"), c.text) << c.extra;
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_fts WHERE media_id = '" + c.id + "'"), 1);
  }
  EXPECT_EQ(text("SELECT title FROM media_fts WHERE media_id = 'with'"), "Talk");
  EXPECT_EQ(ids(search("summary")), (std::vector<std::string>{"without"}));
}

}  // namespace
}  // namespace quorvane::testing
