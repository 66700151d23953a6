#pragma once
// The full-text leg's rank: an FTS5 auxiliary function that gives the very value bm25() gives
// with equal column weights (the same statistics, the same arithmetic in the same order), for
// `rank MATCH` so that FTS5 still sorts the matches itself. It differs only in how it reads a
// row's length: bm25() asks FTS5, which runs a statement on the size table for every row, and
// on a large library that cost more than finding the matches; this one reads the size table's
// row through an incremental-blob handle kept for the query. A row's phrase counts come from
// the phrases' position lists, without the merged instance list bm25() builds.
#include <string>
#include <string_view>

#include "core/core_error.hpp"
#include "runtime/sqlite.hpp"

namespace quorvane::core {

// Called as kRankFunction(table) in a full-text query on the table media_fts, e.g. as
// "media_fts.rank MATCH 'quorvane_bm25()'"; the value is bm25(media_fts).
inline constexpr std::string_view kRankFunction = "quorvane_bm25";

// Registers the function with the connection's FTS5 module.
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

}  // namespace quorvane::core
