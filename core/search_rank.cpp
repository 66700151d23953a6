#include "core/search_rank.hpp"

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/search_snippet.hpp"

namespace quorvane::core {

namespace {

// The size table of media_fts: one row per document, a varint of tokens per column.
constexpr const char* kSizeTable = "media_fts_docsize";

// What the function keeps for one query: the statistics bm25() works out on its first row,
// and the open handle on the size table, moved from row to row.
struct QueryData {
  std::vector<double> idf;
  std::vector<double> freq;  // the current row's, per phrase
  double avgdl = 0;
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
};
struct StatisticsCache {
  static constexpr std::size_t kQueries = 64;  // beyond this, started afresh
  std::mutex mutex;
  unsigned int data_version = 0;
  std::unordered_map<std::string, Statistics> by_query;
};

void free_cache(void* cache) { delete static_cast<StatisticsCache*>(cache); }

thread_local const std::string* ranked_query = nullptr;

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<std::int64_t*>(count);
  return SQLITE_OK;
}

// As bm25() works them out: the average row length, and per phrase
// log((N - hits + 0.5) / (hits + 0.5)), or 1e-6 where that is not positive.
int query_data(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, QueryData** out) {
  if (auto* kept = static_cast<QueryData*>(api->xGetAuxdata(fts, 0))) {
    *out = kept;
    return SQLITE_OK;
  }
  auto* data = new QueryData;
  const int phrases = api->xPhraseCount(fts);
  data->idf.resize(static_cast<std::size_t>(phrases));
  data->freq.resize(static_cast<std::size_t>(phrases));
  auto* cache = static_cast<StatisticsCache*>(api->xUserData(fts));
  unsigned int version = 0;
  const bool cached = cache && ranked_query &&
                      sqlite3_file_control(sqlite3_context_db_handle(context), "main", SQLITE_FCNTL_DATA_VERSION,
                                           &version) == SQLITE_OK;
  if (cached) {
    std::lock_guard lock(cache->mutex);
    if (cache->data_version != version || cache->by_query.size() >= StatisticsCache::kQueries) {
      cache->by_query.clear();
      cache->data_version = version;
    }
    auto found = cache->by_query.find(*ranked_query);
    if (found != cache->by_query.end() && found->second.idf.size() == data->idf.size()) {
      data->idf = found->second.idf;
      data->avgdl = found->second.avgdl;
      const int rc = api->xSetAuxdata(fts, data, free_query_data);
      if (rc == SQLITE_OK) *out = data;
      return rc;
    }
  }
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc == SQLITE_OK) data->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
    std::int64_t hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    if (rc == SQLITE_OK) {
      double idf = std::log((static_cast<double>(rows) - static_cast<double>(hits) + 0.5) /
                            (static_cast<double>(hits) + 0.5));
      if (idf <= 0.0) idf = 1e-6;
      data->idf[static_cast<std::size_t>(i)] = idf;
    }
  }
  if (rc == SQLITE_OK && cached) {
    std::lock_guard lock(cache->mutex);
    if (cache->data_version == version) cache->by_query[*ranked_query] = {data->idf, data->avgdl};
  }
  if (rc == SQLITE_OK) rc = api->xSetAuxdata(fts, data, free_query_data);  // frees it on failure
  else delete data;
  if (rc == SQLITE_OK) *out = data;
  return rc;
}

// The row's length in tokens, all columns summed, as xColumnSize(-1) gives it; a size record
// that does not hold exactly one varint per column is corrupt, as FTS5 has it.
int row_length(sqlite3_context* context, QueryData& data, sqlite3_int64 rowid, int columns, int& length) {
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

void rank_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int count,
                   sqlite3_value**) {
  if (count != 0) return sqlite3_result_error(context, "quorvane_bm25() takes no arguments", -1);
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  QueryData* data = nullptr;
  int rc = query_data(api, fts, context, &data);
  const int phrases = static_cast<int>(data ? data->idf.size() : 0);
  // Every instance weighs 1.0, so a phrase's frequency is its count of instances in the row.
  std::vector<double>* freq_list = data ? &data->freq : nullptr;
  for (int p = 0; rc == SQLITE_OK && p < phrases; ++p) {
    double& freq = (*freq_list)[static_cast<std::size_t>(p)];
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
  if (rc != SQLITE_OK) return sqlite3_result_error_code(context, rc);
  const double D = static_cast<double>(length);
  double score = 0.0;
  for (int i = 0; i < phrases; ++i) {
    const double f = data->freq[static_cast<std::size_t>(i)];
    score += data->idf[static_cast<std::size_t>(i)] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / data->avgdl)));
  }
  sqlite3_result_double(context, -1.0 * score);
}

}  // namespace

CoreStatus install_rank_function(sqlite::Database& db) {
  auto found = full_text_api(db);
  if (!found) return core_fail(found.error());
  fts5_api* api = *found;
  auto* cache = new StatisticsCache;
  const int rc = api->xCreateFunction(api, kRankFunction.data(), cache, rank_function, free_cache);
  if (rc != SQLITE_OK) {
    delete cache;
    return core_fail(CoreError::sqlite(sqlite3_errstr(rc)));
  }
  return {};
}

RankQueryScope::RankQueryScope(const std::string& expression) : outer_(ranked_query) { ranked_query = &expression; }
RankQueryScope::~RankQueryScope() { ranked_query = outer_; }

}  // namespace quorvane::core
