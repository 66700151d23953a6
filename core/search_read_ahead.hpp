#pragma once
// Reading ahead for the full-text rank: once a large library's data changed, what its first query
// waits for (every document's length, the query's phrase row counts, and the ranking of its
// matches in rowid ranges side by side) is read meanwhile on other connections, each holding a
// snapshot of the data of the moment, and used only while the querying connection still sees
// that data.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/sqlite.hpp"

namespace quorvane::core {

// How many rowids media_fts's rows span, from the least to the greatest (0 when it has none):
// the measure of a large library, found in two index lookups.
std::uint64_t full_text_rowid_span(sqlite::Database& db);

struct ReadAheadOptions {
  std::size_t length_parts = 0;  // rowid ranges read side by side; 0: by the span and the processors
  // Rowid ranges the query's matches are ranked in side by side (1: none, the query ranks them
  // itself); 0: by the span and the processors.
  std::size_t scan_parts = 0;
};

// Keeps the connections a read ahead opened to rank its query's matches side by side, each
// holding its snapshot, until the query takes them or this goes (to be kept while the query
// runs, and no longer: an open snapshot keeps the write-ahead log from being reset).
class ReadAheadHold {
 public:
  ReadAheadHold() = default;
  explicit ReadAheadHold(sqlite3* db) : db_(db) {}
  ReadAheadHold(ReadAheadHold&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  ReadAheadHold& operator=(ReadAheadHold&& other) noexcept;
  ~ReadAheadHold();

 private:
  sqlite3* db_ = nullptr;
};

// Begins reading, on connections of their own, what the connection's rank waits for first once
// the data changed (worth it on a large library): every document's length, unless kept or being
// read already, in rowid ranges side by side; the row count of each of `phrases`, the MATCH texts
// of the phrases of the query `expression` in their order, unless its statistics are kept; and
// connections to rank that query's matches in rowid ranges side by side (which then count the
// phrases' rows, each in its range, instead of a connection a phrase). Each such connection's
// snapshot is taken before this returns; to be called with no transaction open on `db`. A later
// query uses what was read, waiting for it if need be, only while the data is what it was at
// this call (and the counts only for a query of as many phrases); otherwise it reads its own.
[[nodiscard]] ReadAheadHold read_ahead(sqlite::Database& db, const std::string& expression,
                                       const std::vector<std::string>& phrases, const ReadAheadOptions& options = {});

namespace rank_cache {
struct LengthsAhead;
}

// Whether every item has its full-text row, as a read ahead of every length finds it at its
// snapshot: the rows it read against the items one of its connections counted there once its
// ranges were read (no pass of their own over the rows, no connection of their own).
class IndexCountsAhead {
 public:
  IndexCountsAhead() = default;
  explicit IndexCountsAhead(std::shared_ptr<rank_cache::LengthsAhead> ahead) : ahead_(std::move(ahead)) {}
  bool valid() const { return ahead_ != nullptr; }
  // Waits for both counts; none when either could not be made.
  std::optional<bool> whole() const;

 private:
  std::shared_ptr<rank_cache::LengthsAhead> ahead_;
};

// The counts of the read ahead of every length that serves the data the connection's last read
// ahead began at (not valid when there is none: the lengths were kept, or could not be read).
IndexCountsAhead index_counts_ahead(sqlite::Database& db);

// How often the connection's queries used what was read ahead: per query served, the lengths
// once and the phrase counts once, or the ranking side by side once.
std::size_t read_ahead_uses(sqlite::Database& db);

}  // namespace quorvane::core
