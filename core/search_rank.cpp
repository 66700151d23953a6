#include "core/search_rank.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/search_snippet.hpp"
#include "core/sql.hpp"

namespace quorvane::core {

namespace {

// The size table of media_fts: one row per document, a varint of tokens per column.
constexpr const char* kSizeTable = "media_fts_docsize";
// The scan's function: ranks the row and hands it to the scan on this thread.
constexpr const char* kScanFunction = "quorvane_ranked";
// A query whose phrase with the fewest rows is in at least 1/kSequentialShare of all rows reads
// every document's length in one pass rather than seeking each row's: a seek costs some tens of
// times a sequential row.
constexpr std::int64_t kSequentialShare = 32;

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

constexpr const char* kReadLengths = "SELECT id, sz FROM main.media_fts_docsize ORDER BY id";
constexpr const char* kReadLengthsPart =
    "SELECT id, sz FROM main.media_fts_docsize WHERE id BETWEEN ?1 AND ?2 ORDER BY id";
constexpr const char* kIdRange =
    "SELECT (SELECT min(id) FROM main.media_fts_docsize), (SELECT max(id) FROM main.media_fts_docsize)";
constexpr const char* kPhraseRows = "SELECT count(*) FROM main.media_fts WHERE media_fts MATCH ?1";
constexpr int kColumns = 3;  // media_fts: media_id, title, transcript
// A part of a read of every length covers at least this many rowids.
constexpr std::int64_t kPartRowids = 1 << 16;
// A query of more phrases counts them itself rather than start a connection for each.
constexpr std::size_t kPhrasesAhead = 8;

// The rest of one pass over the size table, from a statement of kReadLengths (or a part of it)
// whose first step gave `rc`, appended to `out` with every rowid; SQLITE_CORRUPT_VTAB for a
// record FTS5 would call corrupt. Finalizes the statement.
int read_lengths_into(sqlite3_stmt* statement, int rc, int columns, DocumentLengths& out) {
  std::vector<int> sizes;
  for (; rc == SQLITE_ROW; rc = sqlite3_step(statement)) {
    const auto* record = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 1));
    if (!read_column_sizes(record, sqlite3_column_bytes(statement, 1), columns, sizes)) {
      rc = SQLITE_CORRUPT_VTAB;
      break;
    }
    std::uint32_t length = 0;
    for (const int size : sizes) length += static_cast<std::uint32_t>(size);
    out.rowids.push_back(sqlite3_column_int64(statement, 0));
    out.lengths.push_back(length);
  }
  sqlite3_finalize(statement);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Drops the rowids when they run without a gap.
std::shared_ptr<const DocumentLengths> settled(DocumentLengths&& read) {
  auto lengths = std::make_shared<DocumentLengths>(std::move(read));
  auto& ids = lengths->rowids;
  if (ids.empty() || ids.back() - ids.front() + 1 == static_cast<std::int64_t>(ids.size())) {
    lengths->first = ids.empty() ? 0 : ids.front();
    ids = {};
  }
  lengths->lengths.shrink_to_fit();
  return lengths;
}

int read_lengths(sqlite3* db, int columns, std::shared_ptr<const DocumentLengths>& out) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, kReadLengths, -1, &statement, nullptr);
  if (rc != SQLITE_OK) return rc;
  DocumentLengths read;
  rc = read_lengths_into(statement, sqlite3_step(statement), columns, read);
  if (rc == SQLITE_OK) out = settled(std::move(read));
  return rc;
}

// Work read ahead on connections of their own, one thread a part: each part first takes its
// connection's snapshot (`taken`), then reads; the work is done when every part is.
struct ReadAhead {
  std::mutex mutex;
  std::condition_variable signal;
  std::size_t untaken = 0;
  std::size_t pending = 0;
  int rc = SQLITE_OK;

  explicit ReadAhead(std::size_t parts) : untaken(parts), pending(parts) {}
  virtual ~ReadAhead() = default;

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
  int wait() {
    std::unique_lock lock(mutex);
    signal.wait(lock, [&] { return pending == 0; });
    return rc;
  }
};

// Every document's length, read in rowid ranges side by side.
struct LengthsAhead : ReadAhead {
  std::vector<DocumentLengths> parts;
  std::shared_ptr<const DocumentLengths> lengths;

  explicit LengthsAhead(std::size_t count) : ReadAhead(count), parts(count) {}
  void settle() override {
    // Dense when each part runs without a gap and begins where the last one with rows ended:
    // then only the lengths are joined.
    bool dense = true;
    std::optional<std::int64_t> next;
    std::size_t size = 0;
    for (const auto& part : parts) {
      size += part.lengths.size();
      if (part.rowids.empty()) continue;
      dense = dense && (!next || part.rowids.front() == *next) &&
              part.rowids.back() - part.rowids.front() + 1 == static_cast<std::int64_t>(part.rowids.size());
      next = part.rowids.back() + 1;
    }
    DocumentLengths all;
    all.lengths.reserve(size);
    if (!dense) all.rowids.reserve(size);
    for (auto& part : parts) {
      if (all.lengths.empty() && !part.rowids.empty()) all.first = part.rowids.front();
      if (!dense) all.rowids.insert(all.rowids.end(), part.rowids.begin(), part.rowids.end());
      all.lengths.insert(all.lengths.end(), part.lengths.begin(), part.lengths.end());
      part = {};
    }
    lengths = dense ? std::make_shared<const DocumentLengths>(std::move(all)) : settled(std::move(all));
  }
  int wait(std::shared_ptr<const DocumentLengths>& out) {
    const int result = ReadAhead::wait();
    std::lock_guard lock(mutex);
    out = lengths;
    return result;
  }
};

// The count of rows of each of one query's phrases.
struct PhraseRowsAhead : ReadAhead {
  std::vector<std::int64_t> rows;
  explicit PhraseRowsAhead(std::size_t count) : ReadAhead(count), rows(count, 0) {}
};

// A read-only connection on `file` whose snapshot is taken: a read transaction begun and a
// first page read, so it sees the data of this moment until it closes.
int snapshot_connection(const char* file, std::optional<sqlite::Database>& out) {
  auto side = sqlite::Database::open(file, sqlite::OpenMode::ReadOnly);
  if (!side) return SQLITE_CANTOPEN;
  const int rc =
      sqlite3_exec(side->handle(), "BEGIN; SELECT 1 FROM main.media_fts_docsize LIMIT 1", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  out = std::move(*side);
  return SQLITE_OK;
}

// What the function keeps for one query: the statistics bm25() works out on its first row,
// and where it reads a row's length: the kept lengths, or an open handle on the size table,
// moved from row to row.
struct QueryData {
  std::vector<double> idf;
  std::vector<double> freq;  // the current row's, per phrase
  double avgdl = 0;
  std::shared_ptr<const DocumentLengths> lengths;
  std::size_t at = 0;
  sqlite3_blob* sizes = nullptr;
  std::vector<unsigned char> buffer;
  std::vector<int> column_sizes;  // the current row's

  ~QueryData() {
    if (sizes) sqlite3_blob_close(sizes);
  }
};

void free_query_data(void* data) { delete static_cast<QueryData*>(data); }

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
// statistics and every document's length.
struct RankCache {
  static constexpr std::size_t kQueries = 64;  // beyond this, started afresh
  std::mutex mutex;
  DataVersion data_version;
  std::unordered_map<std::string, Statistics> by_query;
  std::shared_ptr<const DocumentLengths> lengths;
  // What is being read ahead for `ahead_version` (the lengths, and queries' phrase row counts),
  // and the threads reading (joined when the connection closes; one read ahead at a time).
  std::shared_ptr<LengthsAhead> ahead;
  std::unordered_map<std::string, std::shared_ptr<PhraseRowsAhead>> phrases_ahead;
  DataVersion ahead_version;
  std::vector<std::pair<std::thread, std::shared_ptr<ReadAhead>>> readers;
  std::size_t ahead_used = 0;  // queries served by what was read ahead (lengths, then counts)

  // Forgets what no longer holds once the data changed; under the mutex.
  void at_version(const DataVersion& version) {
    if (data_version == version) return;
    by_query.clear();
    lengths.reset();
    ahead.reset();
    phrases_ahead.clear();
    data_version = version;
  }

  ~RankCache() {
    for (auto& reader : readers) reader.first.join();
  }
};

// The connections' caches, for reading ahead from outside a query.
std::mutex caches_mutex;
std::unordered_map<sqlite3*, RankCache*> caches;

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

thread_local const std::string* ranked_query = nullptr;

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<std::int64_t*>(count);
  return SQLITE_OK;
}

// The kept lengths when they are current, else read and kept when the query is one of many
// matches; none otherwise (the rows' lengths are then sought one by one).
int use_lengths(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, RankCache* cache,
                std::optional<DataVersion> version, bool many, QueryData& data) {
  std::shared_ptr<LengthsAhead> ahead;
  if (cache && version) {
    std::lock_guard lock(cache->mutex);
    if (cache->data_version == *version && cache->lengths) {
      data.lengths = cache->lengths;
      return SQLITE_OK;
    }
    // Read ahead at this very data version: the same rows as this query's.
    if (cache->data_version == *version && cache->ahead && cache->ahead_version == *version) ahead = cache->ahead;
  }
  std::shared_ptr<const DocumentLengths> read;
  int rc = SQLITE_ERROR;
  // A query of few matches does not wait for them.
  if (ahead && api->xColumnCount(fts) == kColumns && (many || ahead->finished())) rc = ahead->wait(read);
  if (rc == SQLITE_OK) {
    std::lock_guard lock(cache->mutex);
    ++cache->ahead_used;
  }
  if (rc != SQLITE_OK) {
    if (!many) return SQLITE_OK;
    rc = read_lengths(sqlite3_context_db_handle(context), api->xColumnCount(fts), read);
  }
  if (rc != SQLITE_OK) return rc;
  if (cache && version) {
    std::lock_guard lock(cache->mutex);
    if (cache->data_version == *version) cache->lengths = read;
  }
  data.lengths = std::move(read);
  return SQLITE_OK;
}

// As bm25() works them out: the average row length, and per phrase
// log((N - hits + 0.5) / (hits + 0.5)), or 1e-6 where that is not positive.
int query_data(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, QueryData** out) {
  if (auto* kept = static_cast<QueryData*>(api->xGetAuxdata(fts, 0))) {
    *out = kept;
    return SQLITE_OK;
  }
  auto data = std::make_unique<QueryData>();
  const int phrases = api->xPhraseCount(fts);
  data->idf.resize(static_cast<std::size_t>(phrases));
  data->freq.resize(static_cast<std::size_t>(phrases));
  auto* cache = static_cast<RankCache*>(api->xUserData(fts));
  const std::optional<DataVersion> version =
      cache ? data_version_of(sqlite3_context_db_handle(context)) : std::nullopt;
  if (version) {
    std::lock_guard lock(cache->mutex);
    cache->at_version(*version);
  }
  const bool cached = version && ranked_query;
  std::optional<Statistics> statistics;
  if (cached) {
    std::lock_guard lock(cache->mutex);
    if (cache->by_query.size() >= RankCache::kQueries) cache->by_query.clear();
    auto found = cache->by_query.find(*ranked_query);
    if (found != cache->by_query.end() && found->second.idf.size() == data->idf.size()) statistics = found->second;
  }
  int rc = SQLITE_OK;
  if (!statistics) {
    statistics.emplace();
    statistics->idf.resize(static_cast<std::size_t>(phrases));
    sqlite3_int64 rows = 0, tokens = 0;
    rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc == SQLITE_OK) statistics->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
    std::int64_t fewest = rows;
    // Counted ahead at this very data version, as many phrases as this query has.
    std::shared_ptr<PhraseRowsAhead> ahead;
    if (cached) {
      std::lock_guard lock(cache->mutex);
      auto found = cache->phrases_ahead.find(*ranked_query);
      if (cache->data_version == *version && cache->ahead_version == *version && found != cache->phrases_ahead.end() &&
          found->second->rows.size() == static_cast<std::size_t>(phrases)) {
        ahead = found->second;
      }
    }
    if (ahead && ahead->wait() != SQLITE_OK) ahead.reset();
    if (ahead) {
      std::lock_guard lock(cache->mutex);
      ++cache->ahead_used;
    }
    for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
      std::int64_t hits = 0;
      if (ahead) {
        hits = ahead->rows[static_cast<std::size_t>(i)];
      } else {
        rc = api->xQueryPhrase(fts, i, &hits, count_row);
      }
      if (rc == SQLITE_OK) {
        double idf = std::log((static_cast<double>(rows) - static_cast<double>(hits) + 0.5) /
                              (static_cast<double>(hits) + 0.5));
        if (idf <= 0.0) idf = 1e-6;
        statistics->idf[static_cast<std::size_t>(i)] = idf;
        fewest = std::min(fewest, hits);
      }
    }
    statistics->many = phrases > 0 && fewest * kSequentialShare >= rows;
    if (rc == SQLITE_OK && cached) {
      std::lock_guard lock(cache->mutex);
      if (cache->data_version == *version) cache->by_query[*ranked_query] = *statistics;
    }
  }
  if (rc == SQLITE_OK) {
    data->idf = std::move(statistics->idf);
    data->avgdl = statistics->avgdl;
    rc = use_lengths(api, fts, context, cache, version, statistics->many, *data);
  }
  if (rc != SQLITE_OK) return rc;
  QueryData* kept = data.release();
  rc = api->xSetAuxdata(fts, kept, free_query_data);  // frees it on failure
  if (rc == SQLITE_OK) *out = kept;
  return rc;
}

// The row's length in tokens, all columns summed, as xColumnSize(-1) gives it; a size record
// that does not hold exactly one varint per column is corrupt, as FTS5 has it, and so is a
// matching row without one.
int row_length(sqlite3_context* context, QueryData& data, sqlite3_int64 rowid, int columns, int& length) {
  if (data.lengths) return data.lengths->find(rowid, data.at, length) ? SQLITE_OK : SQLITE_CORRUPT_VTAB;
  int rc = SQLITE_OK;
  if (data.sizes) {
    rc = sqlite3_blob_reopen(data.sizes, rowid);
  } else {
    rc = sqlite3_blob_open(sqlite3_context_db_handle(context), "main", kSizeTable, "sz", rowid, 0, &data.sizes);
  }
  if (rc == SQLITE_ERROR) return SQLITE_CORRUPT_VTAB;  // no size row for a matching row
  if (rc != SQLITE_OK) return rc;
  const int bytes = sqlite3_blob_bytes(data.sizes);
  data.buffer.resize(static_cast<std::size_t>(bytes));
  if (bytes > 0 && (rc = sqlite3_blob_read(data.sizes, data.buffer.data(), bytes, 0)) != SQLITE_OK) return rc;
  if (!read_column_sizes(data.buffer.data(), bytes, columns, data.column_sizes)) return SQLITE_CORRUPT_VTAB;
  length = 0;
  for (const int size : data.column_sizes) length += size;
  return SQLITE_OK;
}

// The current row's bm25(): an SQLite result code.
int score_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, double& score) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  QueryData* data = nullptr;
  int rc = query_data(api, fts, context, &data);
  if (rc != SQLITE_OK) return rc;
  const int phrases = static_cast<int>(data->idf.size());
  // Every instance weighs 1.0, so a phrase's frequency is its count of instances in the row.
  for (int p = 0; rc == SQLITE_OK && p < phrases; ++p) {
    double& freq = data->freq[static_cast<std::size_t>(p)];
    freq = 0.0;
    Fts5PhraseIter iter;
    int column = 0, offset = 0;
    rc = api->xPhraseFirst(fts, p, &iter, &column, &offset);
    for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) {
      freq += 1.0;
    }
  }
  int length = 0;
  if (rc == SQLITE_OK) rc = row_length(context, *data, api->xRowid(fts), api->xColumnCount(fts), length);
  if (rc != SQLITE_OK) return rc;
  const double D = static_cast<double>(length);
  score = 0.0;
  for (int i = 0; i < phrases; ++i) {
    const double f = data->freq[static_cast<std::size_t>(i)];
    score += data->idf[static_cast<std::size_t>(i)] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / data->avgdl)));
  }
  score = -1.0 * score;
  return SQLITE_OK;
}

void rank_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int count,
                   sqlite3_value**) {
  if (count != 0) return sqlite3_result_error(context, "quorvane_bm25() takes no arguments", -1);
  double score = 0;
  if (const int rc = score_row(api, fts, context, score); rc != SQLITE_OK) {
    return sqlite3_result_error_code(context, rc);
  }
  sqlite3_result_double(context, score);
}

// ORDER BY rank's order: NULL (what SQLite makes of a score that is not a number) first, then
// the lowest score, equal ones in rowid order.
bool ranks_before(const RankedMatches::Match& a, const RankedMatches::Match& b) {
  const bool a_null = std::isnan(a.score), b_null = std::isnan(b.score);
  if (a_null != b_null) return a_null;
  if (!a_null && a.score != b.score) return a.score < b.score;
  return a.rowid < b.rowid;
}

// The best `size` matches seen so far, the worst on top.
struct BestSoFar {
  std::size_t size = 0;
  std::vector<RankedMatches::Match> heap;

  // Whether the match is among them now; `out` is the one it pushed out, if any.
  bool enter(const RankedMatches::Match& match, std::optional<std::int64_t>& out) {
    out.reset();
    if (size == 0) return false;
    if (heap.size() < size) {
      heap.push_back(match);
      std::push_heap(heap.begin(), heap.end(), ranks_before);
      return true;
    }
    if (!ranks_before(match, heap.front())) return false;
    std::pop_heap(heap.begin(), heap.end(), ranks_before);
    out = heap.back().rowid;
    heap.back() = match;
    std::push_heap(heap.begin(), heap.end(), ranks_before);
    return true;
  }
};

}  // namespace

// The scan in progress on this thread: every match's score, and the instances of the rows the
// wish names while they are among the best.
struct RankedCollector {
  RankedMatches& out;
  InstanceWish wish;
  BestSoFar best{wish.rows, {}};
  BestSoFar best_items{wish.items && !wish.items->empty() ? wish.item_rows : 0, {}};
  struct Kept {
    std::vector<std::uint8_t> instances;
    bool best = false, best_item = false;
  };
  std::unordered_map<std::int64_t, Kept> kept;
  sqlite3_blob* item_ids = nullptr;  // media_fts_content.c0, moved from row to row
  std::string item_id;

  ~RankedCollector() {
    if (item_ids) sqlite3_blob_close(item_ids);
  }

  void drop(std::int64_t rowid, bool Kept::*flag) {
    auto found = kept.find(rowid);
    if (found == kept.end()) return;
    found->second.*flag = false;
    if (!found->second.best && !found->second.best_item) kept.erase(found);
  }

  int keep(const Fts5ExtensionApi* api, Fts5Context* fts, std::int64_t rowid, bool Kept::*flag) {
    auto [at, fresh] = kept.try_emplace(rowid);
    at->second.*flag = true;
    if (!fresh) return SQLITE_OK;
    const int rc = pack_row_instances(api, fts, at->second.instances);
    if (rc != SQLITE_OK) kept.erase(at);
    return rc;
  }

  // Whether the row's item id is in the wish's items; a row without one is not.
  int wished_item(sqlite3* db, std::int64_t rowid, bool& wished) {
    wished = false;
    int rc = item_ids ? sqlite3_blob_reopen(item_ids, rowid)
                      : sqlite3_blob_open(db, "main", "media_fts_content", "c0", rowid, 0, &item_ids);
    if (rc == SQLITE_ERROR) {  // no such row, or its id is NULL or not text
      if (item_ids) sqlite3_blob_close(item_ids);
      item_ids = nullptr;
      return SQLITE_OK;
    }
    if (rc != SQLITE_OK) return rc;
    item_id.resize(static_cast<std::size_t>(sqlite3_blob_bytes(item_ids)));
    if (!item_id.empty() && (rc = sqlite3_blob_read(item_ids, item_id.data(), static_cast<int>(item_id.size()), 0)) !=
                                SQLITE_OK) {
      return rc;
    }
    wished = wish.items->contains(item_id);
    return SQLITE_OK;
  }

  int add(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, const RankedMatches::Match& match) {
    out.matches_.push_back(match);
    std::optional<std::int64_t> pushed_out;
    int rc = SQLITE_OK;
    if (best.enter(match, pushed_out)) {
      if (pushed_out) drop(*pushed_out, &Kept::best);
      rc = keep(api, fts, match.rowid, &Kept::best);
    }
    if (rc == SQLITE_OK && best_items.enter(match, pushed_out)) {
      if (pushed_out) drop(*pushed_out, &Kept::best_item);
      bool wished = false;
      rc = wished_item(sqlite3_context_db_handle(context), match.rowid, wished);
      if (rc == SQLITE_OK && wished) rc = keep(api, fts, match.rowid, &Kept::best_item);
    }
    return rc;
  }
};

namespace {

thread_local RankedCollector* collector = nullptr;

void scan_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int count,
                   sqlite3_value**) {
  if (count != 0) return sqlite3_result_error(context, "quorvane_ranked() takes no arguments", -1);
  if (!collector) return sqlite3_result_error(context, "quorvane_ranked() outside a ranked scan", -1);
  RankedMatches::Match match{0, api->xRowid(fts)};
  int rc = score_row(api, fts, context, match.score);
  if (rc == SQLITE_OK) rc = collector->add(api, fts, context, match);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(context, rc);
}

}  // namespace

CoreStatus install_rank_function(sqlite::Database& db) {
  auto found = full_text_api(db);
  if (!found) return core_fail(found.error());
  fts5_api* api = *found;
  // Both functions share what is kept with the connection; the scan's is registered first, so
  // the rank function's registration owns it.
  auto* cache = new RankCache;
  {
    std::lock_guard lock(caches_mutex);
    caches[db.handle()] = cache;
  }
  int rc = api->xCreateFunction(api, kScanFunction, cache, scan_function, nullptr);
  if (rc != SQLITE_OK) {
    free_cache(cache);
    return core_fail(CoreError::sqlite(sqlite3_errstr(rc)));
  }
  rc = api->xCreateFunction(api, kRankFunction.data(), cache, rank_function, free_cache);
  // The scan function still points at the cache, so it is left with the connection.
  if (rc != SQLITE_OK) return core_fail(CoreError::sqlite(sqlite3_errstr(rc)));
  return {};
}

namespace {

// Runs `work` on a thread of its own with a snapshot connection on `file`, as one part of
// `ahead`; without a thread to be had, the part is finished as failed.
template <typename Work>
void start_part(const char* file, const std::shared_ptr<ReadAhead>& ahead, Work work,
                std::vector<std::pair<std::thread, std::shared_ptr<ReadAhead>>>& readers) {
  try {
    readers.emplace_back(std::thread([path = std::string(file), ahead, work = std::move(work)]() mutable {
                           std::optional<sqlite::Database> side;
                           int rc = snapshot_connection(path.c_str(), side);
                           ahead->taken(rc);
                           if (rc == SQLITE_OK) rc = work(side->handle());
                           ahead->finish(rc);
                         }),
                         ahead);
  } catch (const std::system_error&) {
    ahead->taken(SQLITE_NOMEM);
    ahead->finish(SQLITE_NOMEM);
  }
}

// The least and greatest rowid of the size table; an empty range (high < low) when it is empty.
std::pair<std::int64_t, std::int64_t> rowid_range(sqlite3* db) {
  std::pair<std::int64_t, std::int64_t> range{0, -1};
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, kIdRange, -1, &statement, nullptr) != SQLITE_OK) return range;
  if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL) {
    range = {sqlite3_column_int64(statement, 0), sqlite3_column_int64(statement, 1)};
  }
  sqlite3_finalize(statement);
  return range;
}

std::shared_ptr<LengthsAhead> start_lengths(const char* file, std::int64_t low, std::int64_t high, std::size_t parts,
                                            std::vector<std::pair<std::thread, std::shared_ptr<ReadAhead>>>& readers) {
  // In unsigned arithmetic, where the span of any two rowids fits.
  const std::uint64_t span = high >= low ? static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) : 0;
  if (parts == 0) {
    const std::uint64_t processors = std::max(1u, std::thread::hardware_concurrency());
    parts = static_cast<std::size_t>(std::clamp<std::uint64_t>(std::min(span / kPartRowids + 1, processors / 2), 1, 8));
  }
  auto ahead = std::make_shared<LengthsAhead>(parts);
  const std::uint64_t width = span / parts + 1;
  auto boundary = [&](std::size_t i) {  // where part i begins
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + std::min<std::uint64_t>(i * width, span));
  };
  for (std::size_t i = 0; i < parts; ++i) {
    // The first part reaches down and the last up without a bound, so rows the caller did not
    // see yet are read too (the lengths then serve no query: its data version differs).
    const std::int64_t from = i == 0 ? std::numeric_limits<std::int64_t>::min() : boundary(i);
    const std::int64_t to = i + 1 == parts ? std::numeric_limits<std::int64_t>::max() : boundary(i + 1) - 1;
    start_part(file, ahead,
               [ahead = ahead.get(), i, from, to, expected = std::min<std::uint64_t>(width, 1 << 20)](sqlite3* side) {
                 // Room for the part at once: threads growing their arrays side by side wait on
                 // one another in the kernel's memory map.
                 ahead->parts[i].rowids.reserve(expected);
                 ahead->parts[i].lengths.reserve(expected);
                 sqlite3_stmt* statement = nullptr;
                 int rc = sqlite3_prepare_v2(side, kReadLengthsPart, -1, &statement, nullptr);
                 if (rc != SQLITE_OK) return rc;
                 sqlite3_bind_int64(statement, 1, from);
                 sqlite3_bind_int64(statement, 2, to);
                 // Each part writes only its own slot, which nothing reads before the last ends.
                 return read_lengths_into(statement, sqlite3_step(statement), kColumns, ahead->parts[i]);
               },
               readers);
  }
  return ahead;
}

std::shared_ptr<PhraseRowsAhead> start_phrase_rows(
    const char* file, const std::vector<std::string>& phrases,
    std::vector<std::pair<std::thread, std::shared_ptr<ReadAhead>>>& readers) {
  auto ahead = std::make_shared<PhraseRowsAhead>(phrases.size());
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    start_part(file, ahead,
               [ahead = ahead.get(), i, phrase = phrases[i]](sqlite3* side) {
                 sqlite3_stmt* statement = nullptr;
                 int rc = sqlite3_prepare_v2(side, kPhraseRows, -1, &statement, nullptr);
                 if (rc != SQLITE_OK) return rc;
                 sqlite3_bind_text(statement, 1, phrase.data(), static_cast<int>(phrase.size()), SQLITE_TRANSIENT);
                 rc = sqlite3_step(statement);
                 if (rc == SQLITE_ROW) ahead->rows[i] = sqlite3_column_int64(statement, 0);
                 sqlite3_finalize(statement);
                 return rc == SQLITE_ROW ? SQLITE_OK : rc;
               },
               readers);
  }
  return ahead;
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
  const auto [low, high] = rowid_range(db.handle());
  return high < low ? 0 : static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) + 1;
}

void read_ahead(sqlite::Database& db, const std::string& expression, const std::vector<std::string>& phrases,
                const ReadAheadOptions& options) {
  RankCache* cache = nullptr;
  {
    std::lock_guard lock(caches_mutex);
    if (auto found = caches.find(db.handle()); found != caches.end()) cache = found->second;
  }
  if (!cache) return;
  // A read first, so the data version below is the one of this moment, not of the connection's
  // last transaction.
  const auto [low, high] = rowid_range(db.handle());
  const auto version = data_version_of(db.handle());
  const char* file = sqlite3_db_filename(db.handle(), "main");
  if (!version || !file || !*file) return;
  bool lengths = false, counts = false;
  {
    std::lock_guard lock(cache->mutex);
    cache->at_version(*version);
    std::erase_if(cache->readers, [](auto& reader) {
      if (!reader.second->finished()) return false;
      reader.first.join();
      return true;
    });
    if (!cache->readers.empty()) return;
    lengths = !cache->lengths && !cache->ahead;
    counts = !phrases.empty() && phrases.size() <= kPhrasesAhead && !cache->by_query.contains(expression) &&
             !cache->phrases_ahead.contains(expression);
  }
  if (!lengths && !counts) return;
  std::vector<std::pair<std::thread, std::shared_ptr<ReadAhead>>> readers;
  auto lengths_ahead = lengths ? start_lengths(file, low, high, options.length_parts, readers) : nullptr;
  auto counts_ahead = counts ? start_phrase_rows(file, phrases, readers) : nullptr;
  // Back only once every snapshot is taken: a read transaction the caller begins next must find
  // its data version unchanged for them to serve it.
  if (lengths_ahead && !lengths_ahead->wait_taken()) lengths_ahead.reset();
  if (counts_ahead && !counts_ahead->wait_taken()) counts_ahead.reset();
  std::lock_guard lock(cache->mutex);
  if (cache->data_version == *version) {
    cache->ahead_version = *version;
    if (lengths_ahead) cache->ahead = std::move(lengths_ahead);
    if (counts_ahead) cache->phrases_ahead.emplace(expression, std::move(counts_ahead));
  }
  for (auto& reader : readers) cache->readers.push_back(std::move(reader));
}

RankQueryScope::RankQueryScope(const std::string& expression) : outer_(ranked_query) { ranked_query = &expression; }
RankQueryScope::~RankQueryScope() { ranked_query = outer_; }

CoreResult<RankedMatches> RankedMatches::scan(sqlite::Database& db, const std::string& expression,
                                              const InstanceWish& wish) {
  RankedMatches matches;
  RankedCollector scan{matches, wish};
  RankedCollector* const outer = std::exchange(collector, &scan);
  RankQueryScope ranking(expression);
  auto read = sql::each_row(
      db, std::string("SELECT ") + kScanFunction + "(media_fts) FROM media_fts WHERE media_fts MATCH ?1",
      [](sqlite::Statement&) {}, expression);
  collector = outer;
  if (!read) return core_fail(read.error());
  for (auto& [rowid, kept] : scan.kept) matches.instances_.try_emplace(rowid, std::move(kept.instances));
  return matches;
}

std::vector<RankedRow> RankedMatches::next(std::size_t count) {
  const auto from = matches_.begin() + static_cast<std::ptrdiff_t>(taken_);
  const std::size_t taking = std::min(count, matches_.size() - taken_);
  std::partial_sort(from, from + static_cast<std::ptrdiff_t>(taking), matches_.end(), ranks_before);
  std::vector<RankedRow> rows;
  rows.reserve(taking);
  for (auto it = from; it != from + static_cast<std::ptrdiff_t>(taking); ++it) {
    RankedRow row{it->rowid, it->score, std::nullopt};
    if (auto found = instances_.find(it->rowid); found != instances_.end()) {
      row.instances = std::move(found->second);
      instances_.erase(found);
    }
    rows.push_back(std::move(row));
  }
  taken_ += taking;
  return rows;
}

}  // namespace quorvane::core
