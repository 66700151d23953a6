#pragma once
// The full-text leg's rank: an FTS5 auxiliary function that gives the very value bm25() gives
// with equal column weights (the same statistics, the same arithmetic in the same order), and a
// scan that ranks every match of a query with it and keeps the best ones itself. bm25() asks
// FTS5 for a row's length, which runs a statement on the size table for every row; on a large
// library that cost more than finding the matches, and FTS5's sorter, which holds and sorts
// every ranked row for `ORDER BY rank`, as much again. Here a row's length comes from every
// document's length read in one pass over the size table and kept with the connection while
// the database is unchanged (or, for a query with few matches, through an incremental-blob
// handle on the size table), and a row's phrase counts come from the phrases' position lists,
// without the merged instance list bm25() builds. On a large library, the first query after a
// change finds what it waits for read ahead (search_read_ahead.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/core_error.hpp"
#include "runtime/sqlite.hpp"

namespace quorvane::core {

// Called as kRankFunction(table) in a full-text query on the table media_fts, e.g. as
// "media_fts.rank MATCH 'quorvane_bm25()'"; the value is bm25(media_fts).
inline constexpr std::string_view kRankFunction = "quorvane_bm25";

// Registers the function (and the scan's) with the connection's FTS5 module.
CoreStatus install_rank_function(sqlite::Database& db);

// While one is alive, the rank function on this thread takes the query it ranks to be
// `expression` (the MATCH text) and keeps that query's statistics with the connection: the
// phrases' row counts cost a pass over every match of each phrase, and they hold until the
// database changes (its data version, which moves with every commit by any connection).
class RankQueryScope {
 public:
  explicit RankQueryScope(const std::string& expression);
  ~RankQueryScope();
  RankQueryScope(const RankQueryScope&) = delete;
  RankQueryScope& operator=(const RankQueryScope&) = delete;

 private:
  const std::string* outer_;
};

// Which of the best matches keep their phrase instances (what kInstancesFunction gives), found
// while they are ranked: a match among the best `rows` seen so far, and one among the best
// `item_rows` seen so far whose item id (the row's media_id) is in `items`.
struct InstanceWish {
  std::size_t rows = 0;
  std::size_t item_rows = 0;
  const std::unordered_set<std::string_view>* items = nullptr;
};

struct RankedRow {
  std::int64_t rowid = 0;
  double score = 0;  // bm25(media_fts)
  std::optional<std::vector<std::uint8_t>> instances;
};

// Every match of a full-text query on media_fts, ranked once, in the order
// `WHERE media_fts MATCH ?1 ORDER BY rank` gives them with kRankFunction as the rank: the best
// (lowest) score first, equal scores in rowid order, a score that is not a number (SQLite's
// NULL) before all. Holds one score and rowid per match; only the rows taken are sorted.
class RankedMatches {
 public:
  // Runs the query on the caller's connection (the caller's read transaction, for the rows the
  // matches are then joined with), or takes the ranking side by side that a read ahead of `db`
  // started for this query, when the data is still what it was then: the same matches.
  static CoreResult<RankedMatches> scan(sqlite::Database& db, const std::string& expression,
                                        const InstanceWish& wish);
  // Only the matches whose rowid lies from `rowids.first` to `rowids.second`, on this connection.
  static CoreResult<RankedMatches> scan(sqlite::Database& db, const std::string& expression, const InstanceWish& wish,
                                        std::pair<std::int64_t, std::int64_t> rowids);

  // The next `count` matches in rank order (fewer at the end), with their kept instances.
  std::vector<RankedRow> next(std::size_t count);
  std::size_t size() const { return matches_.size(); }

  // What the scan's function fills, one match at a time.
  struct Match {
    double score;
    std::int64_t rowid;
  };

 private:
  friend struct RankedCollector;
  std::vector<Match> matches_;
  std::size_t taken_ = 0;
  std::unordered_map<std::int64_t, std::vector<std::uint8_t>> instances_;
};

// The live item of a full-text row: its media id and title.
struct RowItem {
  std::string media_id;
  std::optional<std::string> title;
};

// The live items of full-text rows looked up before on this connection, kept with it as the
// rank's statistics are, while its data is unchanged (a commit by any connection, or a change of
// its own, forgets them): `found` gets the rows known to have one, and the rows not known are
// returned (in their order), to be looked up and then kept with keep_row_items. A row known to
// have no live item is in neither.
std::vector<std::int64_t> kept_row_items(sqlite::Database& db, const std::vector<std::int64_t>& rowids,
                                         std::unordered_map<std::int64_t, RowItem>& found);
// Keeps what was looked up for `rowids` at the data the connection sees now: each row's item in
// `found`, or none when it is not there.
void keep_row_items(sqlite::Database& db, const std::vector<std::int64_t>& rowids,
                    const std::unordered_map<std::int64_t, RowItem>& found);

}  // namespace quorvane::core
