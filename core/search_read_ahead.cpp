#include "core/search_read_ahead.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <system_error>

#include "core/search_rank_cache.hpp"
#include "core/search_snippet.hpp"
#include "core/search_terms.hpp"
#include "core/sql.hpp"
#include "runtime/processors.hpp"

namespace quorvane::core {

namespace rank_cache {

namespace {

// The lengths of a rowid range come from one step of one statement: an aggregate takes each
// row's size record as the scan reaches it, about half the work of stepping a statement row by
// row and asking for its columns.
constexpr const char* kLengthsFunction = "quorvane_lengths";
constexpr const char* kReadLengths =
    "SELECT quorvane_lengths(id, sz) FROM main.media_fts_docsize WHERE id BETWEEN ?1 AND ?2";

// What the aggregate appends to, on the thread stepping its statement.
struct LengthsRead {
  DocumentLengths& out;
  int columns;
  int rc = SQLITE_OK;
  // An aggregate's rows come in the scan's order, which is the rowids' unless the connection
  // asked for unordered scans reversed: then the lengths are put in order once read.
  bool unordered = false;
};
thread_local LengthsRead* lengths_read = nullptr;

void take_length(sqlite3_context* context, int, sqlite3_value** values) {
  LengthsRead* const read = lengths_read;
  if (!read) return sqlite3_result_error(context, "quorvane_lengths() outside a read of lengths", -1);
  const auto* record = static_cast<const unsigned char*>(sqlite3_value_blob(values[1]));
  std::uint32_t length = 0;
  if (!read_row_length(record, sqlite3_value_bytes(values[1]), read->columns, length)) {
    read->rc = SQLITE_CORRUPT_VTAB;
    return sqlite3_result_error_code(context, SQLITE_CORRUPT_VTAB);
  }
  DocumentLengths& out = read->out;
  const std::int64_t rowid = sqlite3_value_int64(values[0]);
  if (out.lengths.empty()) {
    out.first = rowid;
  } else if (out.rowids.empty() && rowid != out.first + static_cast<std::int64_t>(out.lengths.size())) {
    out.rowids.resize(out.lengths.size());
    std::iota(out.rowids.begin(), out.rowids.end(), out.first);
  }
  if (!out.rowids.empty()) {
    read->unordered = read->unordered || rowid < out.rowids.back();
    out.rowids.push_back(rowid);
  }
  out.lengths.push_back(length);
}

// Puts lengths read out of rowid order in it (then with their rowids).
void sort_lengths(DocumentLengths& out) {
  std::vector<std::size_t> order(out.lengths.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order, {}, [&](std::size_t i) { return out.rowids[i]; });
  DocumentLengths sorted;
  sorted.rowids.reserve(order.size());
  sorted.lengths.reserve(order.size());
  for (const std::size_t i : order) {
    sorted.rowids.push_back(out.rowids[i]);
    sorted.lengths.push_back(out.lengths[i]);
  }
  sorted.first = sorted.rowids.front();
  out = std::move(sorted);
}

void lengths_read_done(sqlite3_context* context) { sqlite3_result_null(context); }

std::shared_ptr<const DocumentLengths> settled(DocumentLengths&& read) {
  read.lengths.shrink_to_fit();
  read.rowids.shrink_to_fit();
  return std::make_shared<const DocumentLengths>(std::move(read));
}

}  // namespace

int install_lengths_reader(sqlite3* db) {
  return sqlite3_create_function(db, kLengthsFunction, 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, nullptr,
                                 take_length, lengths_read_done);
}

int read_lengths_into(sqlite3* db, std::int64_t low, std::int64_t high, int columns, DocumentLengths& out) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, kReadLengths, -1, &statement, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_bind_int64(statement, 1, low);
  sqlite3_bind_int64(statement, 2, high);
  LengthsRead read{out, columns};
  LengthsRead* const outer = std::exchange(lengths_read, &read);
  rc = sqlite3_step(statement);
  lengths_read = outer;
  sqlite3_finalize(statement);
  if (read.rc != SQLITE_OK) return read.rc;
  if (rc != SQLITE_ROW) return rc;
  if (read.unordered) sort_lengths(out);
  return SQLITE_OK;
}

int read_lengths(sqlite3* db, int columns, std::shared_ptr<const DocumentLengths>& out) {
  DocumentLengths read;
  const int rc = read_lengths_into(db, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max(), columns, read);
  if (rc == SQLITE_OK) out = settled(std::move(read));
  return rc;
}

RankCache* cache_of(sqlite3* db) {
  std::lock_guard lock(caches_mutex);
  auto found = caches.find(db);
  return found == caches.end() ? nullptr : found->second;
}

void free_cache(void* cache) {
  {
    std::lock_guard lock(caches_mutex);
    std::erase_if(caches, [&](const auto& entry) { return entry.second == cache; });
  }
  delete static_cast<RankCache*>(cache);
}

std::optional<DataVersion> data_version_of(sqlite3* db) {
  unsigned int committed = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &committed) != SQLITE_OK) return std::nullopt;
  return DataVersion{committed, sqlite3_total_changes64(db)};
}

RankCache* current_cache(sqlite3* db, std::unique_lock<std::mutex>& lock) {
  RankCache* const cache = cache_of(db);
  const auto version = cache ? data_version_of(db) : std::nullopt;
  if (!version) return nullptr;
  lock = std::unique_lock(cache->mutex);
  cache->at_version(*version);
  return cache;
}

std::pair<std::shared_ptr<ScanAhead>, std::shared_ptr<const GivenStatistics>> take_scan(sqlite::Database& db,
                                                                                      const std::string& expression) {
  std::unique_lock<std::mutex> lock;
  RankCache* const cache = current_cache(db.handle(), lock);
  if (!cache) return {};
  if (!cache->scan_ahead || cache->scan_ahead->expression != expression) return {};
  auto statistics = std::make_shared<GivenStatistics>();
  if (auto counts = cache->phrases_ahead.find(expression); counts != cache->phrases_ahead.end()) {
    statistics->counts = counts->second;
  }
  statistics->lengths = cache->ahead;
  if (!statistics->lengths && cache->lengths) {  // kept already: handed on as read
    statistics->lengths = std::make_shared<LengthsAhead>(0);
    statistics->lengths->lengths = cache->lengths;
  }
  ++cache->ahead_used;
  return {std::exchange(cache->scan_ahead, nullptr), std::move(statistics)};
}

}  // namespace rank_cache

using namespace rank_cache;

namespace {

constexpr const char* kIdRange =
    "SELECT (SELECT min(id) FROM main.media_fts_docsize), (SELECT max(id) FROM main.media_fts_docsize)";
constexpr const char* kCountItems = "SELECT COUNT(*) FROM main.media_items";
// A term's rows in the index: one row a term, with the count of rows it is in.
constexpr const char* kMakeTermRows =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.media_fts_rows USING fts5vocab(main, media_fts, row)";
constexpr const char* kTermRows = "SELECT doc FROM temp.media_fts_rows WHERE term = ?1";
constexpr const char* kPhraseRows = "SELECT count(*) FROM main.media_fts WHERE media_fts MATCH ?1";
constexpr const char* kPhraseRowsInRange =
    "SELECT count(*) FROM main.media_fts WHERE media_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3";
// Each thread of a read of every length has at least this many rowids to read.
constexpr std::int64_t kPartRowids = 1 << 16;
// Each thread reading side by side takes this many rowid ranges in turn (the threads a fixed
// share each, the ranking waited for the one the scheduler held back longest).
constexpr std::size_t kRangesPerThread = 4;
// A query of more phrases counts them itself rather than start a connection for each.
constexpr std::size_t kPhrasesAhead = 8;

// A read-only connection on `file` whose snapshot is taken: a read transaction begun and a
// first page read, so it sees the data of this moment until it closes. A part reads its pages
// once and in order, so its cache is kept small: it reuses a few pages rather than take fresh
// memory for every page read, which parts running side by side would wait on each other for.
int snapshot_connection(const char* file, std::optional<sqlite::Database>& out) {
  auto side = sqlite::Database::open(file, sqlite::OpenMode::ReadOnly);
  if (!side) return SQLITE_CANTOPEN;
  const int rc = sqlite3_exec(side->handle(), "PRAGMA cache_size = 64; BEGIN; SELECT 1 FROM main.media_fts_docsize LIMIT 1",
                              nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  out = std::move(*side);
  return SQLITE_OK;
}

// Runs `work` on a thread of its own with a snapshot connection on `file`, as one part of
// `ahead`; without a thread to be had, the part is finished as failed. Once the part finished,
// `then` is called with its connection (none when the part failed), still interrupted by a cancel.
template <typename Work, typename Then>
void start_part(const char* file, const std::shared_ptr<ReadAhead>& ahead, Work work, Readers& readers, Then then) {
  try {
    // `then` is copied in, not moved: without a thread it is still called here.
    readers.emplace_back(
        std::thread([path = std::string(file), ahead, work = std::move(work), then]() mutable {
          std::optional<sqlite::Database> side;
          int rc = snapshot_connection(path.c_str(), side);
          ahead->taken(rc);
          if (rc == SQLITE_OK) rc = ahead->reading_on(side->handle()) ? work(*side) : SQLITE_INTERRUPT;
          ahead->finish(rc);
          then(rc == SQLITE_OK ? side->handle() : nullptr);
          if (side) ahead->done_reading(side->handle());
        }),
        ahead);
  } catch (const std::system_error&) {
    ahead->taken(SQLITE_NOMEM);
    ahead->finish(SQLITE_NOMEM);
    then(nullptr);
  }
}
template <typename Work>
void start_part(const char* file, const std::shared_ptr<ReadAhead>& ahead, Work work, Readers& readers) {
  start_part(file, ahead, std::move(work), readers, [](sqlite3*) {});
}

// The least and greatest rowid of the size table; an empty range (high < low) when it is empty
// or cannot be read. Asked before every search, so its statement is kept.
std::pair<std::int64_t, std::int64_t> rowid_range(sqlite::Database& db) {
  std::pair<std::int64_t, std::int64_t> range{0, -1};
  auto read = sql::each_row(db, kIdRange, [&](sqlite::Statement& row) {
    const auto low = row.get<std::optional<std::int64_t>>(0), high = row.get<std::optional<std::int64_t>>(1);
    if (low && high) range = {*low, *high};
  });
  return read ? range : std::pair<std::int64_t, std::int64_t>{0, -1};
}

using RowidRanges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// How many threads read side by side: `parts`, or (0) by the span, one per `per_part`
// processors this process may run on and at most `most`.
std::size_t thread_count(std::uint64_t span, std::size_t parts, std::uint64_t per_part, std::uint64_t most) {
  if (parts != 0) return parts;
  const auto processors = static_cast<std::uint64_t>(usable_processors());
  const std::uint64_t wanted = std::min(span / kPartRowids + 1, processors / per_part);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(wanted, 1, most));
}

// The rowids from `low` to `high` in `parts` ranges of one width. The first range reaches down
// and the last up without a bound, so rows the caller did not see yet are read too (what was
// read then serves no query: its data version differs).
RowidRanges rowid_ranges(std::int64_t low, std::int64_t high, std::size_t parts) {
  // In unsigned arithmetic, where the span of any two rowids fits.
  const std::uint64_t span = high >= low ? static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) : 0;
  const std::uint64_t width = span / parts + 1;
  auto boundary = [&](std::size_t i) {  // where range i begins
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + std::min<std::uint64_t>(i * width, span));
  };
  RowidRanges ranges;
  for (std::size_t i = 0; i < parts; ++i) {
    ranges.emplace_back(i == 0 ? std::numeric_limits<std::int64_t>::min() : boundary(i),
                        i + 1 == parts ? std::numeric_limits<std::int64_t>::max() : boundary(i + 1) - 1);
  }
  return ranges;
}

std::shared_ptr<LengthsAhead> start_lengths(const char* file, std::size_t threads, RowidRanges ranges,
                                            std::uint64_t expected, Readers& readers) {
  auto ahead = std::make_shared<LengthsAhead>(threads, std::move(ranges));
  for (std::size_t t = 0; t < threads; ++t) {
    start_part(file, ahead,
               [ahead = ahead.get(), expected](sqlite::Database& side) {
                 if (const int rc = install_lengths_reader(side.handle()); rc != SQLITE_OK) return rc;
                 for (std::size_t i = ahead->take(); i < ahead->ranges.size(); i = ahead->take()) {
                   // Room for the range at once: threads growing their arrays side by side wait
                   // on one another in the kernel's memory map.
                   ahead->parts[i].lengths.reserve(expected);
                   // Each range is read into its own slot, which nothing reads before the last
                   // thread ends.
                   const int rc = read_lengths_into(side.handle(), ahead->ranges[i].first, ahead->ranges[i].second,
                                                    kColumns, ahead->parts[i]);
                   if (rc != SQLITE_OK) return rc;
                 }
                 return SQLITE_OK;
               },
               readers,
               [ahead = ahead.get()](sqlite3* db) {
                 // The first thread done counts the items while the others read their last ranges.
                 if (ahead->items_claimed.exchange(true)) return;
                 std::optional<std::int64_t> items;
                 sqlite3_stmt* statement = nullptr;
                 if (db && sqlite3_prepare_v2(db, kCountItems, -1, &statement, nullptr) == SQLITE_OK &&
                     sqlite3_step(statement) == SQLITE_ROW) {
                   items = sqlite3_column_int64(statement, 0);
                 }
                 sqlite3_finalize(statement);
                 ahead->count_items(items);
               });
  }
  return ahead;
}

// The rows of `term` in the index, from its term table: one pass over the term's row list,
// about half the work of counting a query's rows. The table is made on the connection's first
// count (`made` says it was).
int count_term_rows(sqlite3* db, const std::string& term, bool& made, std::int64_t& rows) {
  if (!made) {
    if (const int rc = sqlite3_exec(db, kMakeTermRows, nullptr, nullptr, nullptr); rc != SQLITE_OK) return rc;
    made = true;
  }
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, kTermRows, -1, &statement, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_bind_text(statement, 1, term.data(), static_cast<int>(term.size()), SQLITE_TRANSIENT);
  rc = sqlite3_step(statement);
  rows = rc == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;  // no row: not in the index
  sqlite3_finalize(statement);
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The rows of `phrase` from rowid `range.first` to `range.second` (all rows without a range:
// then from the term table when the phrase is of one `term`).
int count_phrase_rows(sqlite3* db, const std::string& phrase, const std::optional<std::string>& term,
                      std::optional<std::pair<std::int64_t, std::int64_t>> range, std::int64_t& rows) {
  if (term && !range) {
    bool made = false;  // a connection of its own
    return count_term_rows(db, *term, made, rows);
  }
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, range ? kPhraseRowsInRange : kPhraseRows, -1, &statement, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_bind_text(statement, 1, phrase.data(), static_cast<int>(phrase.size()), SQLITE_TRANSIENT);
  if (range) {
    sqlite3_bind_int64(statement, 2, range->first);
    sqlite3_bind_int64(statement, 3, range->second);
  }
  rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) rows = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// A phrase's one term, where it has one (search_terms.hpp); none where it cannot be told.
using PhraseTerms = std::vector<std::optional<std::string>>;

std::shared_ptr<PhraseRowsAhead> start_phrase_rows(const char* file, const std::vector<std::string>& phrases,
                                                   const PhraseTerms& terms, Readers& readers) {
  auto ahead = std::make_shared<PhraseRowsAhead>(phrases.size());
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    start_part(file, ahead,
               [ahead = ahead.get(), i, phrase = phrases[i], term = terms[i]](sqlite::Database& side) {
                 return count_phrase_rows(side.handle(), phrase, term, std::nullopt, ahead->rows[i]);
               },
               readers);
  }
  return ahead;
}

// The phrases' row counts of a ranking side by side, counted by its threads in shares taken in
// turn: a phrase of one term whole from the term table (first: they are the longest shares), the
// others range by range. What no thread took (they failed, or never ran) is finished as failed
// once the last thread lets this go, so that nothing waits for it.
struct RangeCounts {
  std::shared_ptr<PhraseRowsAhead> counts;
  std::shared_ptr<const ScanAhead> scan;  // whose ranges
  PhraseTerms terms;
  std::vector<std::size_t> whole;  // the phrases counted whole
  std::size_t shares = 0;
  std::atomic<std::size_t> next{0};

  RangeCounts(std::shared_ptr<PhraseRowsAhead> of, std::shared_ptr<const ScanAhead> ranked, PhraseTerms phrase_terms)
      : counts(std::move(of)), scan(std::move(ranked)), terms(std::move(phrase_terms)) {
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (terms[i]) whole.push_back(i);
    }
    shares = shares_of(terms, scan->ranges.size());
  }
  RangeCounts(const RangeCounts&) = delete;
  RangeCounts& operator=(const RangeCounts&) = delete;

  // How many shares the counts of phrases of `terms` come in over `ranges` rowid ranges.
  static std::size_t shares_of(const PhraseTerms& terms, std::size_t ranges) {
    const auto whole = static_cast<std::size_t>(std::ranges::count_if(terms, [](auto& term) { return term.has_value(); }));
    return whole + (whole < terms.size() ? ranges : 0);
  }

  // Counts shares on `db` until every one is taken.
  int count(sqlite3* db, const std::vector<std::string>& phrases) {
    bool term_rows_made = false;
    for (std::size_t share = next++; share < shares; share = next++) {
      std::vector<std::int64_t> rows(phrases.size(), 0);
      int rc = SQLITE_OK;
      if (share < whole.size()) {
        rc = count_term_rows(db, *terms[whole[share]], term_rows_made, rows[whole[share]]);
      } else {
        const auto& range = scan->ranges[share - whole.size()];
        for (std::size_t i = 0; rc == SQLITE_OK && i < phrases.size(); ++i) {
          if (!terms[i]) rc = count_phrase_rows(db, phrases[i], std::nullopt, range, rows[i]);
        }
      }
      if (rc == SQLITE_OK) counts->add(rows);
      counts->finish(rc);
      if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
  }
  ~RangeCounts() {
    for (std::size_t share = next; share < shares; ++share) counts->finish(SQLITE_INTERRUPT);
  }
};

// The ranking side by side on `threads` threads over `ranges`; each thread first counts ranges'
// rows of each of `phrases` into `counts` (one share a range), which the ranking then waits for.
std::shared_ptr<ScanAhead> start_scan(const char* file, const std::string& expression, std::size_t threads,
                                      RowidRanges ranges, const std::vector<std::string>& phrases,
                                      const PhraseTerms& terms, const std::shared_ptr<PhraseRowsAhead>& counts,
                                      Readers& readers) {
  auto scan = std::make_shared<ScanAhead>(expression, std::move(ranges), threads);
  auto counting = std::make_shared<RangeCounts>(counts, scan, terms);
  for (std::size_t t = 0; t < threads; ++t) {
    start_part(file, scan,
               [scan = scan.get(), phrases, counting](sqlite::Database& side) mutable {
                 const int counted = counting->count(side.handle(), phrases);
                 counting.reset();  // the last thread's counting is done
                 if (counted != SQLITE_OK) return counted;
                 if (!install_rank_function(side)) return SQLITE_ERROR;
                 // What the query wrote before asking is read after it asked.
                 if (!scan->wait_asked()) return SQLITE_OK;
                 const GivenStatistics* const outer = std::exchange(given, scan->statistics.get());
                 int rc = SQLITE_OK;
                 for (std::size_t r = scan->take(); r < scan->ranges.size(); r = scan->take()) {
                   auto found = RankedMatches::scan(side, scan->expression, scan->wish, scan->ranges[r]);
                   if (!found) {
                     rc = SQLITE_ERROR;
                     break;
                   }
                   scan->found[r] = std::move(*found);
                 }
                 given = outer;
                 return rc;
               },
               readers);
  }
  return scan;
}

}  // namespace

std::size_t read_ahead_uses(sqlite::Database& db) {
  std::lock_guard lock(caches_mutex);
  auto found = caches.find(db.handle());
  if (found == caches.end()) return 0;
  std::lock_guard cache_lock(found->second->mutex);
  return found->second->ahead_used;
}

std::uint64_t full_text_rowid_span(sqlite::Database& db) {
  const auto [low, high] = rowid_range(db);
  return high < low ? 0 : static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) + 1;
}

ReadAheadHold read_ahead(sqlite::Database& db, const std::string& expression, const std::vector<std::string>& phrases,
                         const ReadAheadOptions& options) {
  RankCache* const cache = cache_of(db.handle());
  if (!cache) return {};
  // A read first, so the data version below is the one of this moment, not of the connection's
  // last transaction.
  const auto [low, high] = rowid_range(db);
  const auto version = data_version_of(db.handle());
  const char* file = sqlite3_db_filename(db.handle(), "main");
  if (!version || !file || !*file) return {};
  bool lengths = false, counts = false;
  {
    std::lock_guard lock(cache->mutex);
    cache->at_version(*version);
    std::erase_if(cache->readers, [](auto& reader) {
      if (!reader.second->joinable()) return false;
      reader.first.join();
      return true;
    });
    // What is still read for data that changed since serves nothing.
    for (auto& [thread, work] : cache->readers) {
      const bool current = work == cache->ahead || work == cache->scan_ahead ||
                           std::ranges::any_of(cache->phrases_ahead, [&](auto& entry) { return entry.second == work; });
      if (!current) work->cancel();
    }
    lengths = !cache->lengths && !cache->ahead;
    counts = !phrases.empty() && phrases.size() <= kPhrasesAhead && !cache->by_query.contains(expression) &&
             !cache->phrases_ahead.contains(expression);
  }
  if (!lengths && !counts) return {};
  Readers readers;
  std::shared_ptr<LengthsAhead> lengths_ahead;
  const std::uint64_t span = high >= low ? static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) : 0;
  if (lengths) {
    const std::size_t threads = thread_count(span, options.length_parts, 2, 8);
    const std::size_t parts = threads * kRangesPerThread;
    lengths_ahead = start_lengths(file, threads, rowid_ranges(low, high, parts),
                                  std::min<std::uint64_t>(span / parts + 1, 1 << 20), readers);
  }
  // The ranking side by side, for the query whose counts are read now: its threads count them
  // too, range by range, so the ranking waits for a share of the counting on connections it
  // opens anyway rather than for a whole phrase's on connections of their own.
  std::shared_ptr<PhraseRowsAhead> counts_ahead;
  std::shared_ptr<ScanAhead> scan;
  if (counts) {
    PhraseTerms terms;
    for (const auto& phrase : phrases) {
      auto term = phrase_term(db, phrase);
      terms.push_back(term ? std::move(*term) : std::nullopt);
    }
    const std::size_t threads = thread_count(span, options.scan_parts, 2, 8);
    if (threads > 1) {
      const std::size_t parts = threads * kRangesPerThread;
      counts_ahead = std::make_shared<PhraseRowsAhead>(phrases.size(), RangeCounts::shares_of(terms, parts));
      scan = start_scan(file, expression, threads, rowid_ranges(low, high, parts), phrases, terms, counts_ahead,
                        readers);
    } else {
      counts_ahead = start_phrase_rows(file, phrases, terms, readers);
    }
  }
  // Back only once every snapshot is taken: a read transaction the caller begins next must find
  // its data version unchanged for them to serve it.
  if (lengths_ahead && !lengths_ahead->wait_taken()) lengths_ahead.reset();
  if (counts_ahead && !counts_ahead->wait_taken()) counts_ahead.reset();
  if (scan && !scan->wait_taken()) {
    scan->release();
    scan.reset();
    counts_ahead.reset();  // a part that took no snapshot counts nothing
  }
  std::lock_guard lock(cache->mutex);
  ReadAheadHold hold;
  if (cache->data_version == *version) {
    if (lengths_ahead) cache->ahead = std::move(lengths_ahead);
    if (counts_ahead) cache->phrases_ahead.emplace(expression, std::move(counts_ahead));
    if (scan) {
      cache->release_scan();
      cache->scan_ahead = std::move(scan);
      hold = ReadAheadHold(db.handle());
    }
  }
  if (scan) scan->release();
  for (auto& reader : readers) cache->readers.push_back(std::move(reader));
  return hold;
}

IndexCountsAhead index_counts_ahead(sqlite::Database& db) {
  RankCache* const cache = cache_of(db.handle());
  if (!cache) return IndexCountsAhead{};
  std::lock_guard lock(cache->mutex);
  return IndexCountsAhead{cache->ahead};
}

std::optional<bool> IndexCountsAhead::whole() const {
  if (!ahead_) return std::nullopt;
  const auto counts = ahead_->wait_counts();
  if (!counts) return std::nullopt;
  return counts->first == counts->second;
}

ReadAheadHold& ReadAheadHold::operator=(ReadAheadHold&& other) noexcept {
  if (this != &other) {
    ReadAheadHold gone(std::move(*this));
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

ReadAheadHold::~ReadAheadHold() {
  if (!db_) return;
  std::lock_guard lock(caches_mutex);
  if (auto found = caches.find(db_); found != caches.end()) {
    std::lock_guard cache_lock(found->second->mutex);
    found->second->release_scan();
  }
}

}  // namespace quorvane::core
