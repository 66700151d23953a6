#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/search_rank.hpp"
#include "core/search_text.hpp"
#include "core/sql.hpp"
#include "search/search_fixture.hpp"

namespace quorvane::testing {
namespace {

// The search's rank function must give, to the bit, what bm25() gives for every matching row,
// and FTS5 must sort by it into bm25()'s order: it only reads a row's length another way.
class SearchRank : public SearchTest {
 protected:
  using Ranked = std::vector<std::pair<std::string, std::uint64_t>>;  // media id, the score's bits

  Ranked ranked(const std::string& expression, const std::string& rank_constraint) {
    Ranked out;
    auto read = store().read().with([&](sqlite::Database& db) {
      return core::sql::each_row(
          db, "SELECT media_id, rank FROM media_fts WHERE media_fts MATCH ?1" + rank_constraint + " ORDER BY rank",
          [&](sqlite::Statement& row) {
            out.emplace_back(row.get<std::string>(0), std::bit_cast<std::uint64_t>(row.get<double>(1)));
          },
          expression);
    });
    EXPECT_TRUE(read) << read.error().text();
    return out;
  }

  void expect_same(const std::string& query) {
    const std::string expression = core::fts_match_expression(query);
    const Ranked want = ranked(expression, "");
    const Ranked got = ranked(expression, " AND rank MATCH '" + std::string(core::kRankFunction) + "()'");
    EXPECT_FALSE(want.empty()) << query;
    EXPECT_EQ(got, want) << "query " << query;
  }
};

std::string words(int count, const std::string& word) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? " " : "") + word + std::to_string(i % 7);
  return text;
}

TEST_F(SearchRank, GivesBm25sScoresAndOrderForEveryRow) {
  const std::string filler = words(40, "filler");
  struct Item {
    std::string id, title, transcript;
  } const items[] = {
      {"short", "Weekly sync", "budget review"},
      {"title-only", "Budget Review notes", "nothing of the query here at all"},
      {"long", "A", filler + " budget " + filler + " review " + filler},
      {"repeated", "B", "budget budget budget review review " + filler},
      {"many", "C", words(30, "budget") + " " + words(30, "review")},
      {"empty-title", "", "the budget and the review and the budgetary numbers"},
      {"unicode", "Café budgétaire", "Le BUDGET révisé, review des coûts à la fin budget"},
      {"same-a", "D", "budget review one two"},
      {"same-b", "D", "budget review one two"},
      {"same-c", "E", "review budget two one"},
      {"phrase", "F", "a budget review meeting and a review of the budget"},
      {"numbers", "G", "numbers numbers numbers budget"},
  };
  for (const auto& item : items) add_item({.id = item.id, .title = item.title, .transcript = item.transcript});
  // Rows beyond these, so some words are in more than half of the rows and some in few.
  for (int i = 0; i < 20; ++i) {
    add_item({.id = "other-" + std::to_string(i), .title = "Other", .transcript = words(i + 1, "other")});
  }

  for (const std::string query :
       {"budget", "review", "budget review", "bud rev", "\"budget review\"", "b", "café", "numbers budget",
        "other", "other0 other1", "filler budget review", "the"}) {
    expect_same(query);
  }
}

// Statistics kept for a query text are worked out again once anything was committed: each
// write here changes how many rows hold a phrase, and so every score.
TEST_F(SearchRank, KeptStatisticsFollowEveryCommit) {
  for (int i = 0; i < 6; ++i) {
    add_item({.id = "seed-" + std::to_string(i), .title = "T", .transcript = words(i + 2, "budget") + " review"});
  }
  const std::string expression = core::fts_match_expression("budget review");
  const std::string ours = " AND rank MATCH '" + std::string(core::kRankFunction) + "()'";
  core::RankQueryScope scope(expression);
  for (int step = 0; step < 4; ++step) {
    const Ranked want = ranked(expression, "");
    EXPECT_EQ(ranked(expression, ours), want) << "step " << step << ", statistics worked out";
    EXPECT_EQ(ranked(expression, ours), want) << "step " << step << ", statistics kept";
    if (step % 2 == 0) {
      add_item({.id = "more-" + std::to_string(step), .title = "T", .transcript = "review " + words(9, "other")});
    } else {
      write("DELETE FROM media_fts WHERE media_id = ?1", "seed-" + std::to_string(step));
    }
  }
}

TEST_F(SearchRank, RefusesArguments) {
  add_item({.id = "x", .title = "T", .transcript = "budget review"});
  auto read = store().read().with([&](sqlite::Database& db) {
    return core::sql::each_row(db,
                               "SELECT rank FROM media_fts WHERE media_fts MATCH 'budget' AND rank MATCH '" +
                                   std::string(core::kRankFunction) + "(1)' ORDER BY rank",
                               [](sqlite::Statement&) {});
  });
  EXPECT_FALSE(read);
}

}  // namespace
}  // namespace quorvane::testing
