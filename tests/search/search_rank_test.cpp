#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/search.hpp"
#include "core/search_rank.hpp"
#include "core/search_read_ahead.hpp"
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

// The scan's best k must be `ORDER BY rank LIMIT k`'s rows, scores and order, taken in one go
// or in batches: over rows of equal scores (kept in rowid order), rows deleted and rows written
// again (gaps in the rowids), with every row's length kept (a common query) and sought row by
// row (a rare one).
class RankedScan : public SearchRank {
 protected:
  using Rows = std::vector<std::pair<std::int64_t, std::uint64_t>>;  // rowid, the score's bits

  static core::CoreResult<Rows> ordered_on(sqlite::Database& db, const std::string& expression, std::int64_t k) {
    Rows out;
    auto read = core::sql::each_row(
        db, "SELECT rowid, rank FROM media_fts WHERE media_fts MATCH ?1 ORDER BY rank LIMIT ?2",
        [&](sqlite::Statement& row) {
          out.emplace_back(row.get<std::int64_t>(0), std::bit_cast<std::uint64_t>(row.get<double>(1)));
        },
        expression, k);
    if (!read) return core::core_fail(read.error());
    return out;
  }

  static core::CoreResult<Rows> scanned_on(sqlite::Database& db, const std::string& expression,
                                           const std::vector<std::size_t>& batches) {
    Rows out;
    auto matches = core::RankedMatches::scan(db, expression, {});
    if (!matches) return core::core_fail(matches.error());
    for (const std::size_t batch : batches) {
      for (const auto& row : matches->next(batch)) out.emplace_back(row.rowid, std::bit_cast<std::uint64_t>(row.score));
    }
    return out;
  }

  Rows ordered(const std::string& expression, std::int64_t k) {
    auto rows = store().read().with([&](sqlite::Database& db) { return ordered_on(db, expression, k); });
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : Rows{};
  }

  // The best k rows and the phrase instances of the best `kept` of them (none where not kept).
  struct Best {
    Rows rows;
    std::vector<std::pair<std::int64_t, std::optional<std::vector<std::uint8_t>>>> instances;
  };
  Best best(const std::string& expression, std::size_t k, std::size_t kept) {
    Best out;
    auto read = store().read().with([&](sqlite::Database& db) -> core::CoreStatus {
      auto matches = core::RankedMatches::scan(db, expression, {kept, 0, nullptr});
      if (!matches) return core::core_fail(matches.error());
      for (auto& row : matches->next(k)) {
        out.rows.emplace_back(row.rowid, std::bit_cast<std::uint64_t>(row.score));
        if (out.instances.size() < kept) out.instances.emplace_back(row.rowid, std::move(row.instances));
      }
      return {};
    });
    EXPECT_TRUE(read) << read.error().text();
    return out;
  }

  Rows scanned(const std::string& expression, const std::vector<std::size_t>& batches) {
    auto rows = store().read().with([&](sqlite::Database& db) { return scanned_on(db, expression, batches); });
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : Rows{};
  }
};

TEST_F(RankedScan, BestRowsAreOrderByRanksWithTiesDeletesAndUpdates) {
  for (int i = 0; i < 120; ++i) {
    // Many rows alike (equal scores), some longer or with a word twice.
    std::string transcript = i % 3 == 0 ? "budget review" : "budget review of the " + words(i % 5, "plan");
    if (i % 7 == 0) transcript += " budget";
    if (i % 11 == 0) transcript += " rare";
    add_item({.id = "item-" + std::to_string(i), .title = "T", .transcript = transcript});
  }
  for (int i = 0; i < 120; i += 9) write("DELETE FROM media_fts WHERE media_id = ?1", "item-" + std::to_string(i));
  for (int i = 4; i < 120; i += 13) {
    write("DELETE FROM media_fts WHERE media_id = ?1", "item-" + std::to_string(i));
    write("INSERT INTO media_fts (media_id, title, transcript) VALUES (?1, 'T', 'budget review rare budget')",
          "item-" + std::to_string(i));
  }
  write("UPDATE media_fts SET transcript = 'budget budget review' WHERE media_id = 'item-5'");

  for (const std::string query : {"budget review", "review", "rare budget", "plan1 budget"}) {
    const std::string expression = core::fts_match_expression(query);
    for (const std::int64_t k : {1, 7, 30, 1000}) {
      const Rows want = ordered(expression, k);
      EXPECT_FALSE(want.empty()) << query;
      EXPECT_EQ(scanned(expression, {static_cast<std::size_t>(k)}), want) << query << ", k " << k;
    }
    EXPECT_EQ(scanned(expression, {3, 1, 0, 20, 1000}), ordered(expression, 1000)) << query << ", in batches";
  }
}

// Every document's length is kept with the connection after a common query; a commit by another
// connection, or by the ranking connection itself, must be seen at the next query: a row whose
// length changed, and a row the kept lengths do not hold.
TEST_F(RankedScan, AWriteIsSeenThroughTheKeptLengths) {
  for (int i = 0; i < 40; ++i) {
    add_item({.id = "item-" + std::to_string(i), .title = "T", .transcript = "budget review " + words(i % 6, "x")});
  }
  const std::string expression = core::fts_match_expression("budget review");
  ASSERT_EQ(scanned(expression, {100}), ordered(expression, 100));
  write("UPDATE media_fts SET transcript = 'budget review' WHERE media_id = 'item-5'");
  EXPECT_EQ(scanned(expression, {100}), ordered(expression, 100)) << "a row's length changed";
  add_item({.id = "new", .title = "T", .transcript = "budget review"});
  EXPECT_EQ(scanned(expression, {100}), ordered(expression, 100)) << "a row added";

  // The write connection ranking and writing itself.
  auto own = store().write().with([&](sqlite::Database& db) -> core::CoreStatus {
    if (auto installed = core::install_search_functions(db); !installed) return installed;
    // Its own writes, committed and (in the last step) not yet.
    for (int step = 0; step < 4; ++step) {
      auto got = scanned_on(db, expression, {100});
      auto want = ordered_on(db, expression, 100);
      if (!got || !want) return core::core_fail(!got ? got.error() : want.error());
      EXPECT_EQ(*got, *want) << "step " << step;
      if (step == 2) {
        if (auto begun = core::sql::execute(db, "BEGIN"); !begun) return core::core_fail(begun.error());
      }
      if (step == 3) {
        auto committed = core::sql::execute(db, "COMMIT");
        if (!committed) return core::core_fail(committed.error());
        return {};
      }
      auto changed =
          core::sql::execute(db, "UPDATE media_fts SET transcript = 'budget review ' || ?1 WHERE media_id = 'new'",
                             words(10 * step + 5, "y"));
      if (!changed) return core::core_fail(changed.error());
    }
    return {};
  });
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(scanned(expression, {100}), ordered(expression, 100)) << "written by the write connection";
}

// What is read ahead on other connections (every length, in one part or in several rowid ranges,
// without and with a gap in the rowids; each phrase's row count; and the ranking itself, in
// rowid ranges side by side) ranks as bm25() does, and only for the data of the moment it was
// asked for: a commit before the next query makes it read its own.
TEST_F(RankedScan, ReadAheadServesOnlyTheDataItWasReadFor) {
  for (int i = 0; i < 60; ++i) {
    std::string transcript = "budget review " + words(i % 6, "x");
    if (i % 4 == 0) transcript += " e-mail budgets";
    if (i % 3 == 0) transcript += " a";
    if (i % 5 == 1) transcript += " é";
    add_item({.id = "item-" + std::to_string(i), .title = i % 5 ? "T" : "Review", .transcript = transcript});
  }
  auto uses = [&] {
    return store().read().with([](sqlite::Database& db) { return core::read_ahead_uses(db); });
  };
  auto ahead = [&](const std::string& query, core::ReadAheadOptions options) {
    return store().read().with([&](sqlite::Database& db) {
      return core::read_ahead(db, core::fts_match_expression(query), core::fts_match_phrases(query), options);
    });
  };
  int step = 0;
  auto change = [&] {  // a commit that changes a length and a phrase's row count
    write("UPDATE media_fts SET transcript = ?1 WHERE media_id = 'item-3'",
          ++step % 2 ? "budget " + words(step + 3, "z") : "review e-mail " + words(step, "z"));
  };
  // A phrase of two tokens, a word too short to be a prefix (one of them a capital the index
  // holds folded), and a phrase of no token, which FTS5 leaves out of the query: its counts, one
  // too many, are not used (a ranking side by side then works the statistics out in each part).
  const struct {
    std::string query;
    bool counts_serve;
  } cases[] = {{"budget review", true}, {"bud rev", true}, {"e-mail budget", true}, {"a review", true},
               {"É a", true}, {"... review", false}};
  const core::ReadAheadOptions parts[] = {{1, 1}, {3, 1}, {64, 1}, {3, 3}, {1, 64}};
  for (const bool gap : {false, true}) {
    if (gap) {
      for (int i = 10; i < 30; ++i) write("DELETE FROM media_fts WHERE media_id = ?1", "item-" + std::to_string(i));
    }
    for (const auto& [query, counts_serve] : cases) {
      for (const auto& options : parts) {
        change();
        const std::size_t before = uses();
        const auto hold = ahead(query, options);
        const std::string expression = core::fts_match_expression(query);
        const std::string context = query + ", " + std::to_string(options.length_parts) + " length parts, " +
                                    std::to_string(options.scan_parts) + " scan parts, gap " + std::to_string(gap);
        const Best served = best(expression, 100, 7);
        EXPECT_EQ(served.rows, ordered(expression, 100)) << context;
        // Used once side by side, else once for the lengths and once for the counts.
        const std::size_t used = options.scan_parts > 1 ? 1 : counts_serve ? 2 : 1;
        EXPECT_EQ(uses(), before + used) << context << ": what was read ahead served the query";
        const Best again = best(expression, 100, 7);
        EXPECT_EQ(served.instances, again.instances) << context << ": the instances one scan of its own keeps";
        for (const auto& [rowid, instances] : served.instances) EXPECT_TRUE(instances) << context << ", row " << rowid;
      }
    }
  }
  const std::string expression = core::fts_match_expression("budget review");
  for (int i = 0; i < 3; ++i) {
    change();
    const auto hold = ahead("budget review", {2, 2});
    write("UPDATE media_fts SET transcript = 'budget review' WHERE media_id = ?1", "item-" + std::to_string(i + 40));
    const std::size_t before = uses();
    EXPECT_EQ(scanned(expression, {100}), ordered(expression, 100)) << "step " << i << ", written after reading ahead";
    EXPECT_EQ(uses(), before) << "step " << i;
  }
}

// Every length is read in one pass on the query's connection or read ahead on others: kept in
// rowid order even where the connection scans tables in reverse (its lengths would be those of
// other rows), and a size record FTS5 would call corrupt fails the ranking on either path rather
// than rank with a length made up.
TEST_F(RankedScan, EveryLengthReadIsInRowidOrderAndRefusesACorruptSizeRecord) {
  for (int i = 0; i < 50; ++i) {
    add_item({.id = "item-" + std::to_string(i), .title = "T", .transcript = "budget review " + words(i % 9, "x")});
  }
  for (int i = 5; i < 15; ++i) write("DELETE FROM media_fts WHERE media_id = ?1", "item-" + std::to_string(i));
  const std::string expression = core::fts_match_expression("budget review");
  const Rows want = ordered(expression, 100);
  ASSERT_EQ(want.size(), 40u);
  auto reversed = store().read().with([&](sqlite::Database& db) -> core::CoreResult<Rows> {
    if (auto set = core::sql::execute(db, "PRAGMA reverse_unordered_selects = ON"); !set) return core::core_fail(set.error());
    auto got = scanned_on(db, expression, {100});
    if (auto reset = core::sql::execute(db, "PRAGMA reverse_unordered_selects = OFF"); !reset) {
      return core::core_fail(reset.error());
    }
    return got;
  });
  ASSERT_TRUE(reversed) << reversed.error().text();
  EXPECT_EQ(*reversed, want) << "read in reverse";

  write("UPDATE media_fts_docsize SET sz = x'0102' WHERE id = (SELECT max(id) FROM media_fts_docsize)");
  for (const core::ReadAheadOptions options : {core::ReadAheadOptions{0, 1}, core::ReadAheadOptions{3, 1}}) {
    auto ranked = store().read().with([&](sqlite::Database& db) -> core::CoreResult<Rows> {
      const auto hold = options.length_parts > 0
                            ? core::read_ahead(db, expression, core::fts_match_phrases("budget review"), options)
                            : core::ReadAheadHold{};
      return scanned_on(db, expression, {100});
    });
    EXPECT_FALSE(ranked) << options.length_parts << " length parts read ahead";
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
