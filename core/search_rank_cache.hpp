#pragma once
// What the full-text rank and its read ahead share for one connection: every document's length,
// the queries' statistics and what is being read ahead on other connections, kept while the
// connection's data is unchanged.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/search_rank.hpp"
#include "runtime/sqlite.hpp"

namespace quorvane::core::rank_cache {

inline constexpr int kColumns = 3;  // media_fts: media_id, title, transcript

// Every document's length in tokens (all columns summed), in rowid order; without the rowids
// when they run without a gap from `first`. 4 bytes a document (12 with gaps in the rowids).
struct DocumentLengths {
  std::int64_t first = 0;
  std::vector<std::int64_t> rowids;  // empty when dense
  std::vector<std::uint32_t> lengths;

  // The row's length; `at` is where the last lookup ended, so rows asked for in rowid order
  // (as a query gives them) cost a step each.
  bool find(std::int64_t rowid, std::size_t& at, int& length) const {
    std::size_t index = 0;
    if (rowids.empty()) {
      if (rowid < first || rowid - first >= static_cast<std::int64_t>(lengths.size())) return false;
      index = static_cast<std::size_t>(rowid - first);
    } else {
      const std::size_t n = rowids.size();
      std::size_t lo = at < n && rowids[at] <= rowid ? at : 0, hi = lo, step = 1;
      while (hi < n && rowids[hi] < rowid) {
        lo = hi;
        hi = lo + step;
        step *= 2;
      }
      const auto end = rowids.begin() + static_cast<std::ptrdiff_t>(std::min(hi + 1, n));
      index = static_cast<std::size_t>(
          std::lower_bound(rowids.begin() + static_cast<std::ptrdiff_t>(lo), end, rowid) - rowids.begin());
      at = index;
      if (index >= n || rowids[index] != rowid) return false;
    }
    length = static_cast<int>(lengths[index]);
    return true;
  }
};

// Makes the reads below possible on `db` (once per connection, before any statement runs on it).
int install_lengths_reader(sqlite3* db);
// One pass over the size table's rows from rowid `low` to `high` on `db`, into `out` (empty at
// first), in rowid order; SQLITE_CORRUPT_VTAB for a record FTS5 would call corrupt. The rowids
// are kept only once a gap shows: until then the lengths run on from `first`.
int read_lengths_into(sqlite3* db, std::int64_t low, std::int64_t high, int columns, DocumentLengths& out);
// Every document's length, read on `db` in one pass.
int read_lengths(sqlite3* db, int columns, std::shared_ptr<const DocumentLengths>& out);

// Work read ahead on connections of their own, one thread a part: each part first takes its
// connection's snapshot (`taken`), then reads; the work is done when every part is.
struct ReadAhead {
  std::mutex mutex;
  std::condition_variable signal;
  std::size_t untaken = 0;
  std::size_t pending = 0;
  int rc = SQLITE_OK;

  // The parts' connections while they read, for a cancel to interrupt.
  std::vector<sqlite3*> reading;
  bool cancelled = false;

  explicit ReadAhead(std::size_t parts) : untaken(parts), pending(parts) {}
  virtual ~ReadAhead() = default;

  // Whether the part may read on `db` (not once cancelled); it is interrupted by a cancel until
  // it calls done_reading.
  bool reading_on(sqlite3* db) {
    std::lock_guard lock(mutex);
    if (!cancelled) reading.push_back(db);
    return !cancelled;
  }
  void done_reading(sqlite3* db) {
    std::lock_guard lock(mutex);
    std::erase(reading, db);
  }
  // Ends what is still being read: it is of data that changed since.
  void cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    for (sqlite3* db : reading) sqlite3_interrupt(db);
  }

  void taken(int result) {
    std::lock_guard lock(mutex);
    if (rc == SQLITE_OK) rc = result;
    --untaken;
    signal.notify_all();
  }
  // Whether every part took its snapshot.
  bool wait_taken() {
    std::unique_lock lock(mutex);
    signal.wait(lock, [&] { return untaken == 0; });
    return rc == SQLITE_OK;
  }
  // Under the mutex, once the last part finished.
  virtual void settle() {}
  void finish(int result) {
    std::lock_guard lock(mutex);
    if (rc == SQLITE_OK) rc = result;
    if (--pending == 0) {
      if (rc == SQLITE_OK) settle();
      signal.notify_all();
    }
  }
  bool finished() {
    std::lock_guard lock(mutex);
    return pending == 0;
  }
  // Whether its threads are done with it, to be joined without a wait.
  virtual bool joinable() { return finished(); }
  int wait() {
    std::unique_lock lock(mutex);
    signal.wait(lock, [&] { return pending == 0; });
    return rc;
  }
};

// The threads of what was read ahead for one connection, with what each reads.
using Readers = std::vector<std::pair<std::thread, std::shared_ptr<ReadAhead>>>;

// Every document's length, read side by side in small rowid ranges that the reading threads
// take in turn: a thread the scheduler holds back delays only the range it holds.
struct LengthsAhead : ReadAhead {
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  std::vector<DocumentLengths> parts;  // one a range
  std::atomic<std::size_t> next_range{0};
  std::shared_ptr<const DocumentLengths> lengths;

  // The items, counted on the connection of the first thread that ran out of ranges, at the
  // lengths' snapshot: with the rows read, what tells whether every item has its full-text row.
  std::atomic<bool> items_claimed{false};
  bool items_counted = false;  // or found uncountable
  std::optional<std::int64_t> items;

  explicit LengthsAhead(std::size_t threads, std::vector<std::pair<std::int64_t, std::int64_t>> read = {})
      : ReadAhead(threads), ranges(std::move(read)), parts(ranges.size()) {}
  // The next range for a thread to read; ranges.size() once every one is taken.
  std::size_t take() { return std::min(next_range.fetch_add(1), ranges.size()); }
  void settle() override {
    // Dense when each part is and begins where the last one with rows ended: then only the
    // lengths are joined.
    bool dense = true;
    std::optional<std::int64_t> next;
    std::size_t size = 0;
    for (const auto& part : parts) {
      if (part.lengths.empty()) continue;
      size += part.lengths.size();
      dense = dense && part.rowids.empty() && (!next || part.first == *next);
      next = part.first + static_cast<std::int64_t>(part.lengths.size());
    }
    DocumentLengths all;
    all.lengths.reserve(size);
    if (!dense) all.rowids.reserve(size);
    for (auto& part : parts) {
      if (part.lengths.empty()) continue;
      if (all.lengths.empty()) all.first = part.first;
      if (!dense && part.rowids.empty()) {
        all.rowids.resize(all.rowids.size() + part.lengths.size());
        std::iota(all.rowids.end() - static_cast<std::ptrdiff_t>(part.lengths.size()), all.rowids.end(), part.first);
      } else if (!dense) {
        all.rowids.insert(all.rowids.end(), part.rowids.begin(), part.rowids.end());
      }
      all.lengths.insert(all.lengths.end(), part.lengths.begin(), part.lengths.end());
      part = {};
    }
    lengths = std::make_shared<const DocumentLengths>(std::move(all));
  }
  int wait(std::shared_ptr<const DocumentLengths>& out) {
    const int result = ReadAhead::wait();
    std::lock_guard lock(mutex);
    out = lengths;
    return result;
  }
  bool joinable() override {
    std::lock_guard lock(mutex);
    return pending == 0 && items_counted;
  }
  void count_items(std::optional<std::int64_t> counted) {
    std::lock_guard lock(mutex);
    items = counted;
    items_counted = true;
    signal.notify_all();
  }
  // The items and the full-text rows of the snapshot, once both are counted; none when either
  // could not be.
  std::optional<std::pair<std::int64_t, std::int64_t>> wait_counts() {
    std::unique_lock lock(mutex);
    signal.wait(lock, [&] { return pending == 0 && items_counted; });
    if (rc != SQLITE_OK || !items || !lengths) return std::nullopt;
    return std::pair{*items, static_cast<std::int64_t>(lengths->lengths.size())};
  }
};

// The count of rows of each of one query's phrases: counted by a part a phrase, or by the
// threads of a ranking side by side, each range of its rowid ranges once (those take their
// snapshots as the ranking's).
struct PhraseRowsAhead : ReadAhead {
  std::vector<std::int64_t> rows;
  explicit PhraseRowsAhead(std::size_t count) : ReadAhead(count), rows(count, 0) {}
  PhraseRowsAhead(std::size_t count, std::size_t ranges) : ReadAhead(ranges), rows(count, 0) { untaken = 0; }

  // A range's counts, added to the others' (once a range finished).
  void add(const std::vector<std::int64_t>& counted) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < rows.size() && i < counted.size(); ++i) rows[i] += counted[i];
  }
};

// What a part of a scan side by side ranks with: what the read ahead read for the connection the
// scan is for, whose snapshot is this part's.
struct GivenStatistics {
  std::shared_ptr<PhraseRowsAhead> counts;
  std::shared_ptr<LengthsAhead> lengths;
};

// Connections that rank one query's matches side by side, their snapshots taken with the read
// ahead; each waits until the query asks for the ranking (with its wish and what the read ahead
// read) or the ranking is released, then ranks small rowid ranges taken in turn, so that a
// thread the scheduler holds back delays only the range it holds.
struct ScanAhead : ReadAhead {
  std::string expression;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  std::vector<RankedMatches> found;  // one a range
  std::atomic<std::size_t> next{0};
  bool asked = false, released = false;
  InstanceWish wish;
  std::shared_ptr<const GivenStatistics> statistics;

  ScanAhead(std::string text, std::vector<std::pair<std::int64_t, std::int64_t>> parts, std::size_t threads)
      : ReadAhead(threads), expression(std::move(text)), ranges(std::move(parts)), found(ranges.size()) {}

  // The next range for a thread to rank; ranges.size() once every one is taken.
  std::size_t take() { return std::min(next.fetch_add(1), ranges.size()); }
  void ask(const InstanceWish& asked_wish, std::shared_ptr<const GivenStatistics> given_statistics) {
    std::lock_guard lock(mutex);
    wish = asked_wish;
    statistics = std::move(given_statistics);
    asked = true;
    signal.notify_all();
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    signal.notify_all();
  }
  // Whether the query asked (else the ranking was released).
  bool wait_asked() {
    std::unique_lock lock(mutex);
    signal.wait(lock, [&] { return asked || released; });
    return asked;
  }
};

// The statistics of the queries ranked on one connection since its data last changed.
struct Statistics {
  std::vector<double> idf;
  double avgdl = 0;
  bool many = false;  // whether the query reads the kept lengths
};
// When the data last changed as one connection sees it: its data version
// (SQLITE_FCNTL_DATA_VERSION, which moves with a commit by this connection or any other) and its
// count of rows it changed itself, which also moves before it commits.
struct DataVersion {
  unsigned int committed = 0;
  sqlite3_int64 own_changes = 0;
  bool operator==(const DataVersion&) const = default;
};

// What the functions keep with one connection while its data is unchanged: queries'
// statistics, every document's length and the live items of the rows the full-text leg looked up.
struct RankCache {
  static constexpr std::size_t kQueries = 64;      // beyond this, started afresh
  static constexpr std::size_t kItemRows = 16384;  // the same
  std::mutex mutex;
  DataVersion data_version;
  std::unordered_map<std::string, Statistics> by_query;
  std::shared_ptr<const DocumentLengths> lengths;
  std::unordered_map<std::int64_t, std::optional<RowItem>> row_items;  // none: no live item
  // What is being read ahead for the current data (the lengths, and queries' phrase row counts),
  // and the threads reading (cancelled once the data changed, joined when the connection closes).
  std::shared_ptr<LengthsAhead> ahead;
  std::unordered_map<std::string, std::shared_ptr<PhraseRowsAhead>> phrases_ahead;
  Readers readers;
  // Waiting for its query, which takes it; released when the data changes or its hold goes.
  std::shared_ptr<ScanAhead> scan_ahead;
  std::size_t ahead_used = 0;  // queries served by what was read ahead

  void release_scan() {
    if (scan_ahead) scan_ahead->release();
    scan_ahead.reset();
  }

  // Forgets what no longer holds once the data changed; under the mutex.
  void at_version(const DataVersion& version) {
    if (data_version == version) return;
    by_query.clear();
    lengths.reset();
    row_items.clear();
    ahead.reset();
    phrases_ahead.clear();
    release_scan();
    data_version = version;
  }

  ~RankCache() {
    release_scan();
    for (auto& reader : readers) reader.second->cancel();
    for (auto& reader : readers) reader.first.join();
  }
};

// The connections' caches (each lives as long as its connection), for reading ahead from outside
// a query.
inline std::mutex caches_mutex;
inline std::unordered_map<sqlite3*, RankCache*> caches;

// The connection's cache, which lives as long as the connection; none before the rank function
// is installed on it.
RankCache* cache_of(sqlite3* db);
// The rank function's destructor of a connection's cache.
void free_cache(void* cache);
std::optional<DataVersion> data_version_of(sqlite3* db);
// The connection's cache, locked in `lock` and brought to the data the connection sees now
// (what no longer holds forgotten); none without a cache or a data version.
RankCache* current_cache(sqlite3* db, std::unique_lock<std::mutex>& lock);

// On a part of a ranking side by side: what it ranks with.
inline thread_local const GivenStatistics* given = nullptr;

// The ranking side by side started for `expression` at the data `db` sees now, with what its
// parts rank with; none otherwise.
std::pair<std::shared_ptr<ScanAhead>, std::shared_ptr<const GivenStatistics>> take_scan(sqlite::Database& db,
                                                                                      const std::string& expression);

}  // namespace quorvane::core::rank_cache
