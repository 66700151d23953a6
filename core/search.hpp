#pragma once
// The library search: a full-text leg, a vector leg over the transcript-chunk vectors and a
// facet leg over tag and speaker names, fused by reciprocal rank; plus the fold of an
// enrichment summary into an item's full-text row.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/embedding_store.hpp"
#include "core/media_item.hpp"
#include "core/search_vectors.hpp"
#include "core/store.hpp"

namespace quorvane::core {

inline constexpr std::uint64_t kMaxSearchHits = 100;
inline constexpr std::uint64_t kDefaultSearchLimit = 30;

// What the vector leg needs besides the store, shared by the whole process: the text-embedding
// model and the in-memory chunk vectors.
struct SemanticIndex {
  explicit SemanticIndex(EmbedderFactory factory) : model(std::move(factory)) {}
  EmbeddingModel model;
  ChunkVectorCache vectors;
};

struct SearchHit {
  MediaItem item;
  float score = 0;                            // fused score; 1.0 for a promoted exact title
  std::optional<std::string> snippet;         // without highlight markers
  std::optional<std::string> snippet_marked;  // full-text snippet with U+E000 / U+E001 around matches
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  std::string source;  // "title", or legs joined by "+": fts, vector, facet
};

// The full-text functions the search reads through (its rank, its scan and its snippets);
// every connection a search reads through has them (open_store installs them on the read
// connection).
CoreStatus install_search_functions(sqlite::Database& db);

// Keys item, score, snippet, snippetMarked, startMs, endMs, source, in this order.
nlohmann::ordered_json search_hit_json(const SearchHit& hit);

// The search. limit 0 means 1, above 100 means 100. The vector leg runs only when `vector`
// is set, `index` is given, its model is ready and the query has at least two words; a
// failure to embed the query only skips that leg. Every leg sees the query bounded by
// bounded_search_query. A query without words returns nothing
// without touching the database. Trashed items are never returned.
CoreResult<std::vector<SearchHit>> search_media_hybrid(Store& store, SemanticIndex* index, std::string_view query,
                                                       std::uint64_t limit, bool vector);

// Replaces the item's full-text row with its title and its transcript text followed by the
// trimmed extra text (the extra alone when there is no transcript).
CoreStatus reindex_fts_with_extra(Store& store, std::string_view media_id, std::string_view extra);

}  // namespace quorvane::core
