#include "core/search_rank.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/search_rank_cache.hpp"
#include "core/search_snippet.hpp"
#include "core/sql.hpp"

namespace quorvane::core {

using namespace rank_cache;

namespace {

// The size table of media_fts: one row per document, a varint of tokens per column.
constexpr const char* kSizeTable = "media_fts_docsize";
// The scan's function: ranks the row and hands it to the scan on this thread.
constexpr const char* kScanFunction = "quorvane_ranked";
// A query whose phrase with the fewest rows is in at least 1/kSequentialShare of all rows reads
// every document's length in one pass rather than seeking each row's: a seek costs some tens of
// times a sequential row.
constexpr std::int64_t kSequentialShare = 32;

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

thread_local const std::string* ranked_query = nullptr;

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<std::int64_t*>(count);
  return SQLITE_OK;
}

// The kept lengths when they are current, else read and kept when the query is one of many
// matches; none otherwise (the rows' lengths are then sought one by one).
int use_lengths(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, RankCache* cache,
                std::optional<DataVersion> version, bool many, QueryData& data) {
  std::shared_ptr<LengthsAhead> ahead = given ? given->lengths : nullptr;
  if (!ahead && cache && version) {
    std::lock_guard lock(cache->mutex);
    if (cache->data_version == *version && cache->lengths) {
      data.lengths = cache->lengths;
      return SQLITE_OK;
    }
    // Read ahead at this very data version: the same rows as this query's.
    if (cache->data_version == *version && cache->ahead) ahead = cache->ahead;
  }
  std::shared_ptr<const DocumentLengths> read;
  int rc = SQLITE_ERROR;
  // A query of few matches does not wait for them.
  if (ahead && api->xColumnCount(fts) == kColumns && (many || ahead->finished())) rc = ahead->wait(read);
  if (rc == SQLITE_OK && !given) {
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
    if (given) {
      if (given->counts && given->counts->rows.size() == static_cast<std::size_t>(phrases)) ahead = given->counts;
    } else if (cached) {
      std::lock_guard lock(cache->mutex);
      auto found = cache->phrases_ahead.find(*ranked_query);
      if (cache->data_version == *version && found != cache->phrases_ahead.end() &&
          found->second->rows.size() == static_cast<std::size_t>(phrases)) {
        ahead = found->second;
      }
    }
    if (ahead && ahead->wait() != SQLITE_OK) ahead.reset();
    if (ahead && !given) {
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
  // The connection's rows whose items the full-text leg kept, at the data of this scan.
  RankCache* items_cache = nullptr;
  std::optional<DataVersion> items_version;

  ~RankedCollector() {
    if (item_ids) sqlite3_blob_close(item_ids);
  }

  // The kept instances, to the matches once the scan is done.
  void hand_over() {
    for (auto& [rowid, row] : kept) out.instances_.try_emplace(rowid, std::move(row.instances));
    kept.clear();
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

  // Whether the row's item, as the full-text leg kept it, is in the wish's items (a row kept
  // without a live item is not); none when the row is not kept.
  std::optional<bool> kept_item_wished(sqlite3* db, std::int64_t rowid) {
    if (!items_cache) return std::nullopt;
    if (!items_version) items_version = data_version_of(db);  // once the scan reads its snapshot
    if (!items_version) return std::nullopt;
    std::lock_guard lock(items_cache->mutex);
    if (items_cache->data_version != *items_version) return std::nullopt;
    auto item = items_cache->row_items.find(rowid);
    if (item == items_cache->row_items.end()) return std::nullopt;
    return item->second && wish.items->contains(item->second->media_id);
  }

  // Whether the row's item id is in the wish's items; a row without one is not.
  int wished_item(sqlite3* db, std::int64_t rowid, bool& wished) {
    if (const auto known = kept_item_wished(db, rowid)) {
      wished = *known;
      return SQLITE_OK;
    }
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
  if (const int rc = install_lengths_reader(db.handle()); rc != SQLITE_OK) {
    return core_fail(CoreError::sqlite(sqlite3_errstr(rc)));
  }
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

RankQueryScope::RankQueryScope(const std::string& expression) : outer_(ranked_query) { ranked_query = &expression; }
RankQueryScope::~RankQueryScope() { ranked_query = outer_; }

namespace {

const std::string kScanAll =
    std::string("SELECT ") + kScanFunction + "(media_fts) FROM media_fts WHERE media_fts MATCH ?1";
const std::string kScanRange = kScanAll + " AND rowid BETWEEN ?2 AND ?3";

// One pass of a scan statement over the matches (its parameters after the MATCH text).
template <typename... Bounds>
CoreResult<RankedMatches> collect_matches(sqlite::Database& db, const std::string& statement,
                                          const std::string& expression, const InstanceWish& wish, Bounds... bounds) {
  RankedMatches matches;
  RankedCollector scan{matches, wish};
  scan.items_cache = cache_of(db.handle());
  RankedCollector* const outer = std::exchange(collector, &scan);
  RankQueryScope ranking(expression);
  auto read = sql::each_row(db, statement, [](sqlite::Statement&) {}, expression, bounds...);
  collector = outer;
  if (!read) return core_fail(read.error());
  scan.hand_over();
  return matches;
}

}  // namespace

CoreResult<RankedMatches> RankedMatches::scan(sqlite::Database& db, const std::string& expression,
                                              const InstanceWish& wish) {
  if (auto [side, statistics] = take_scan(db, expression); side) {
    side->ask(wish, std::move(statistics));
    if (side->wait() == SQLITE_OK) {
      // The ranges in rowid order: the matches in the order one scan finds them.
      RankedMatches matches;
      std::size_t size = 0;
      for (const auto& part : side->found) size += part.matches_.size();
      matches.matches_.reserve(size);
      for (auto& part : side->found) {
        matches.matches_.insert(matches.matches_.end(), part.matches_.begin(), part.matches_.end());
        for (auto& [rowid, instances] : part.instances_) matches.instances_.try_emplace(rowid, std::move(instances));
        part = {};
      }
      return matches;
    }
    // A part failed: ranked here instead.
  }
  return collect_matches(db, kScanAll, expression, wish);
}

CoreResult<RankedMatches> RankedMatches::scan(sqlite::Database& db, const std::string& expression,
                                              const InstanceWish& wish, std::pair<std::int64_t, std::int64_t> rowids) {
  return collect_matches(db, kScanRange, expression, wish, rowids.first, rowids.second);
}

std::vector<std::int64_t> kept_row_items(sqlite::Database& db, const std::vector<std::int64_t>& rowids,
                                         std::unordered_map<std::int64_t, RowItem>& found) {
  std::unique_lock<std::mutex> lock;
  RankCache* const cache = current_cache(db.handle(), lock);
  if (!cache) return rowids;
  std::vector<std::int64_t> unknown;
  for (const std::int64_t rowid : rowids) {
    auto kept = cache->row_items.find(rowid);
    if (kept == cache->row_items.end()) {
      unknown.push_back(rowid);
    } else if (kept->second) {
      found.try_emplace(rowid, *kept->second);
    }
  }
  return unknown;
}

void keep_row_items(sqlite::Database& db, const std::vector<std::int64_t>& rowids,
                    const std::unordered_map<std::int64_t, RowItem>& found) {
  std::unique_lock<std::mutex> lock;
  RankCache* const cache = current_cache(db.handle(), lock);
  if (!cache || rowids.size() > RankCache::kItemRows) return;
  if (cache->row_items.size() + rowids.size() > RankCache::kItemRows) cache->row_items.clear();
  for (const std::int64_t rowid : rowids) {
    auto item = found.find(rowid);
    cache->row_items.insert_or_assign(rowid, item == found.end() ? std::nullopt : std::optional<RowItem>(item->second));
  }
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
