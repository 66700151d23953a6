#include "core/search.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <algorithm>
#include <compare>
#include <future>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "core/file_presence_cache.hpp"
#include "core/library_listing.hpp"
#include "core/search_facets.hpp"
#include "core/search_index.hpp"
#include "core/search_rank.hpp"
#include "core/search_read_ahead.hpp"
#include "core/search_snippet.hpp"
#include "core/search_terms.hpp"
#include "core/search_text.hpp"
#include "core/unicode_case.hpp"
#include "core/sql.hpp"
#include "core/utf8_text.hpp"

namespace quorvane::core {

namespace {

constexpr std::string_view kMarkStart = "\xEE\x80\x80";  // U+E000
constexpr std::string_view kMarkEnd = "\xEE\x80\x81";    // U+E001
constexpr int kFusionK = 60;
constexpr std::int64_t kReadAheadDocuments = 50000;

// The candidates of the full-text leg, best first: ids, titles and full-text rows (the titles
// come with the join, so the exact-title check need not look them up), and for the candidates
// that may be shown, their phrase instances, from which the shown ones' snippets are made
// afterwards without a second pass over the matches. The matches are ranked by bm25 with equal
// column weights and the best kept by RankedMatches, in the order `ORDER BY rank` gives, and
// then joined with their live items a batch at a time, best first; what a row's item is, or that
// it has none, is kept with the connection until its data changes. The item id is read from the
// content table's first column directly: through the full-text table, FTS5 would read the whole
// row, transcript and all.
const std::string kSnippetCall = std::string(kSnippetFunction) + "(media_fts, -1, '" + std::string(kMarkStart) + "', '" +
                                 std::string(kMarkEnd) + "', '…', 12)";
// Driven by the list, which is in rowid order, so each content row is sought next to the last
// (an IN list would first be copied into a temporary index).
const std::string kFtsItems =
    "SELECT c.id, m.id, m.title FROM json_each(?1) j\n"
    "         CROSS JOIN media_fts_content c ON c.id = j.value\n"
    "         JOIN media_items m ON m.id = c.c0\n"
    "         WHERE m.deleted_at IS NULL";
const std::string kTrashed = "SELECT COUNT(*) FROM media_items WHERE deleted_at IS NOT NULL";
// The snippets of page rows without kept instances: `+rowid` keeps them a filter on one pass
// over the matches: offered to FTS5 as a constraint, the term lists would be read again for
// every row.
const std::string kSnippets = "SELECT rowid, " + kSnippetCall +
                              " FROM media_fts\n"
                              "         WHERE media_fts MATCH ?1 AND +rowid IN (SELECT value FROM json_each(?2))";
const std::string kTitles = "SELECT id, title FROM media_items WHERE id IN (SELECT value FROM json_each(?1))";
const std::string kItems = "SELECT " + std::string(MEDIA_COLUMNS) +
                           " FROM media_items WHERE id IN (SELECT value FROM json_each(?1))";
const std::string kChunkTexts =
    "SELECT rowid, text, start_ms, end_ms FROM media_chunks WHERE rowid IN (SELECT value FROM json_each(?1))";
const std::string kSegments =
    "SELECT media_id, segments_json FROM transcripts\n"
    "             WHERE media_id IN (SELECT value FROM json_each(?1)) AND deleted_at IS NULL\n"
    "               AND segments_json IS NOT NULL ORDER BY rowid";

struct FtsHit {
  std::string media_id;
  std::int64_t rowid = 0;
  std::optional<std::string> title;
  std::optional<sqlite::Blob> instances;  // for the candidates that may be shown
};

struct FusedHit {
  std::string media_id;
  std::optional<VectorHit> chunk;   // the best chunk of the vector leg
  std::vector<std::int64_t> rows;   // full-text rows in leg order
  float score = 0;
  float best_similarity = 0;
  bool by_fts = false;
  bool by_vector = false;
  bool by_facet = false;
};

template <typename Values>
std::string json_list(const Values& values) {
  if constexpr (std::is_integral_v<typename Values::value_type>) {
    return fmt::format("[{}]", fmt::join(values, ","));
  } else {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& value : values) list.push_back(value);
    return list.dump();
  }
}

std::string remove_marks(std::string text) {
  for (auto mark : {kMarkStart, kMarkEnd}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) text.erase(at, mark.size());
  }
  return text;
}

CoreResult<std::vector<FtsHit>> full_text_leg(sqlite::Database& db, const std::string& expression, std::size_t k,
                                              const InstanceWish& wish) {
  auto matches = RankedMatches::scan(db, expression, wish);
  if (!matches) return core_fail(matches.error());
  std::vector<FtsHit> hits;
  // Rows of trashed items (or of none) drop out: a further batch, twice the last, until k.
  for (std::size_t batch = k; hits.size() < k; batch *= 2) {
    std::vector<RankedRow> rows = matches->next(batch);
    if (rows.empty()) break;
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(row.rowid);
    std::sort(ids.begin(), ids.end());
    // Rows looked up before at this very data are not looked up again.
    std::unordered_map<std::int64_t, RowItem> items;
    const std::vector<std::int64_t> unknown = kept_row_items(db, ids, items);
    if (!unknown.empty()) {
      auto read = sql::each_row(
          db, kFtsItems,
          [&](sqlite::Statement& row) {
            items.try_emplace(row.get<std::int64_t>(0),
                              RowItem{row.get<std::string>(1), row.get<std::optional<std::string>>(2)});
          },
          json_list(unknown));
      if (!read) return core_fail(read.error());
      keep_row_items(db, unknown, items);
    }
    for (auto& row : rows) {
      auto item = items.find(row.rowid);
      if (item == items.end()) continue;
      auto& [id, title] = item->second;
      hits.push_back({std::move(id), row.rowid, std::move(title), std::move(row.instances)});
      if (hits.size() == k) break;
    }
  }
  return hits;
}

// The text of each media id's first row of a two-column statement over a JSON list.
template <typename Key, typename Ids>
CoreResult<std::unordered_map<Key, std::string>> first_texts(sqlite::Database& db, const std::string& statement,
                                                             const Ids& ids) {
  std::unordered_map<Key, std::string> texts;
  if (ids.empty()) return texts;
  auto read = sql::each_row(
      db, statement,
      [&](sqlite::Statement& row) {
        texts.try_emplace(row.get<Key>(0), row.get<std::optional<std::string>>(1).value_or(""));
      },
      json_list(ids));
  if (!read) return core_fail(read.error());
  return texts;
}

// The first transcript segment that holds a snippet word; none when the JSON does not read or
// nothing matches.
std::optional<Seg> matching_segment(const std::string& segments_json, const std::vector<std::string>& words) {
  auto segments = read_segments(segments_json);
  if (!segments) return std::nullopt;
  for (auto& segment : *segments) {
    const std::string lower = unicode_lower(segment.text);
    for (const auto& word : words) {
      if (lower.find(word) != std::string::npos) return std::move(segment);
    }
  }
  return std::nullopt;
}

std::string source_of(const FusedHit& hit) {
  std::string source;
  auto add = [&](bool found, const char* name) {
    if (!found) return;
    if (!source.empty()) source += "+";
    source += name;
  };
  add(hit.by_fts, "fts");
  add(hit.by_vector, "vector");
  add(hit.by_facet, "facet");
  return source;
}

// A float written as its shortest 32-bit decimal form, not as the widened double's digits.
nlohmann::ordered_json f32_json(float value) { return std::stod(fmt::format("{}", value)); }

// Everything of the search that reads the database after the index check, on the read-only
// connection: the three legs, fusion, promotion and the page's items, snippets and spans.
CoreResult<std::vector<SearchHit>> search_on(Store& store, SemanticIndex* index, sqlite::Database& db,
                                             std::string_view query, const std::string& expression,
                                             const std::optional<std::vector<float>>& query_vector, std::size_t wanted) {
  const std::size_t k = std::max<std::size_t>(10 * wanted, 30);
  // The 8-bit scan needs no connection once the chunk set is current, so a large set's runs
  // beside the full-text and facet legs while they read the database, on a thread of its own,
  // its few candidates then scored from their stored floats here. (The future's destructor
  // waits for it on every early return.) A small set's, scored from the floats it holds, runs
  // here first: handed to a waiting thread, it made the search wait for that thread's turn
  // whenever every processor was busy (medians of 4 to 6 ms against 1.1 to 1.5 ms here), and the
  // full-text leg kept every candidate's instances for want of the leg's hits.
  struct Nearest {
    std::optional<std::vector<VectorHit>> hits;  // scored from the set's floats
    std::uint64_t state = 0;                     // the set's, when they were
    ChunkVectors::Candidates candidates;         // else these, to score from the stored rows
  };
  std::future<Nearest> nearest_later;
  std::vector<VectorHit> nearest;
  // The set's state the hits were scored at, when it holds their pages.
  std::optional<std::uint64_t> held_state;
  // No set yet while the first read runs in the background: this search goes without the leg.
  std::shared_ptr<const ChunkVectors> chunk_list;
  if (query_vector) {
    auto list = index->vectors.current(db, query_vector->size());
    if (!list) return core_fail(list.error());
    chunk_list = std::move(*list);
  }
  auto rescore = [&](Nearest found) -> CoreStatus {
    if (found.hits) {
      nearest = std::move(*found.hits);
      held_state = found.state;
      return {};
    }
    auto scored = chunk_list->rescore(db, found.candidates, *query_vector, k);
    if (!scored) return core_fail(scored.error());
    nearest = std::move(*scored);
    return {};
  };
  auto scan = [list = chunk_list, &query_vector, k] {
    std::uint64_t state = 0;
    if (auto held = list->held_best_per_item(*query_vector, k, {}, &state)) return Nearest{std::move(held), state, {}};
    return Nearest{std::nullopt, 0, list->candidates(*query_vector, k)};
  };
  if (chunk_list) {
    // A small set's leg costs less than starting a thread for it.
    bool here = chunk_list->size() < kChunksReadInParts;
    if (!here) {
      try {
        nearest_later = std::async(std::launch::async, scan);
      } catch (const std::system_error&) {
        here = true;  // no thread to be had
      }
    }
    if (here) {
      if (auto scored = rescore(scan()); !scored) return core_fail(scored.error());
    }
  }
  std::vector<std::string> facet_words;
  for (auto word : split_unicode_whitespace(query)) facet_words.push_back(unicode_lower(word));
  auto facets = store.facet_names().search(db, facet_words, k);
  if (!facets) return core_fail(facets.error());
  // The candidates that may reach the page keep their instances. Every earlier candidate
  // outscores a later one that no other leg found, so of those only the first `wanted` can
  // (the best matches, and as many more as there are trashed items, which may be among them; a
  // promoted title, or an item with two rows, gets its snippet the slow way); a facet or vector
  // hit can lift its own, and while the vector leg is still running, any.
  std::unordered_set<std::string_view> lifted;
  for (const auto& hit : *facets) lifted.insert(hit.media_id);
  for (const auto& hit : nearest) lifted.insert(hit.media_id);
  InstanceWish wish{k, 0, nullptr};
  if (!nearest_later.valid()) {
    auto trashed = sql::first_value<std::int64_t>(db, kTrashed);
    if (!trashed) return core_fail(trashed.error());
    const auto more = static_cast<std::size_t>(std::max<std::int64_t>(trashed->value_or(0), 0));
    wish = {std::min(k, wanted + more), k, &lifted};
  }
  auto fts = full_text_leg(db, expression, k, wish);
  if (!fts) return core_fail(fts.error());
  if (nearest_later.valid()) {
    if (auto scored = rescore(nearest_later.get()); !scored) return core_fail(scored.error());
  }

  // Reciprocal rank fusion, in first-sight order: full-text, then vector, then facet hits.
  // Keyed by views of the legs' ids, which outlive the fusion.
  std::vector<FusedHit> fused;
  std::unordered_map<std::string_view, std::size_t> position;
  fused.reserve(fts->size() + nearest.size() + facets->size());
  position.reserve(fused.capacity());
  auto hit_for = [&](const std::string& media_id, std::size_t rank) -> FusedHit& {
    auto [at, fresh] = position.try_emplace(media_id, fused.size());
    if (fresh) fused.push_back({media_id, {}, {}, 0, 0, false, false, false});
    FusedHit& hit = fused[at->second];
    hit.score += 1.0f / static_cast<float>((static_cast<int>(rank) + kFusionK) + 1);
    return hit;
  };
  for (std::size_t r = 0; r < fts->size(); ++r) {
    FusedHit& hit = hit_for((*fts)[r].media_id, r);
    hit.by_fts = true;
    hit.rows.push_back((*fts)[r].rowid);
  }
  for (std::size_t r = 0; r < nearest.size(); ++r) {
    FusedHit& hit = hit_for(nearest[r].media_id, r);
    hit.by_vector = true;
    if (nearest[r].cosine > hit.best_similarity) {
      hit.best_similarity = nearest[r].cosine;
      hit.chunk = nearest[r];
    }
  }
  for (std::size_t r = 0; r < facets->size(); ++r) hit_for((*facets)[r].media_id, r).by_facet = true;

  // Their indexes are sorted, then each hit moved once: a hit is a large record, and a sort
  // moves its records many times.
  std::vector<std::uint32_t> order(fused.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&fused](std::uint32_t left, std::uint32_t right) {
    const FusedHit &a = fused[left], &b = fused[right];
    if (auto by_score = std::strong_order(b.score, a.score); by_score != 0) return by_score < 0;
    return std::strong_order(b.best_similarity, a.best_similarity) < 0;
  });
  {
    std::vector<FusedHit> sorted;
    sorted.reserve(fused.size());
    for (std::uint32_t i : order) sorted.push_back(std::move(fused[i]));
    fused = std::move(sorted);
  }

  // An exact title comes first, even from beyond the limit.
  bool promoted = false;
  {
    // The full-text leg brought its candidates' titles, and a set holding its pages the vector
    // leg's; the others' are read.
    std::unordered_map<std::string_view, std::string_view> known;
    known.reserve(fts->size() + nearest.size());
    for (const auto& hit : *fts) {
      known.try_emplace(hit.media_id, hit.title ? std::string_view(*hit.title) : std::string_view());
    }
    std::optional<std::vector<std::string>> held_titles;
    if (held_state) held_titles = chunk_list->held_titles(nearest, *held_state);
    if (held_titles) {
      for (std::size_t i = 0; i < nearest.size(); ++i) known.try_emplace(nearest[i].media_id, (*held_titles)[i]);
    }
    std::vector<std::string> candidates;
    for (const auto& hit : fused) {
      if (!known.contains(hit.media_id)) candidates.push_back(hit.media_id);
    }
    auto titles = first_texts<std::string>(db, kTitles, candidates);
    if (!titles) return core_fail(titles.error());
    for (const auto& [id, title] : *titles) known.try_emplace(id, title);
    const std::string title_key = normalise_for_title(query);
    for (auto it = fused.begin(); it != fused.end(); ++it) {
      auto title = known.find(it->media_id);
      if (title != known.end() && normalises_to(title->second, title_key)) {
        std::rotate(fused.begin(), it, it + 1);
        promoted = true;
        break;
      }
    }
  }
  if (fused.size() > wanted) fused.resize(wanted);

  // The page's items, snippets and spans, each in one statement.
  std::vector<std::string> page_ids;
  std::vector<std::int64_t> snippet_rows;
  std::vector<std::int64_t> chunk_rows;
  for (const auto& hit : fused) {
    page_ids.push_back(hit.media_id);
    snippet_rows.insert(snippet_rows.end(), hit.rows.begin(), hit.rows.end());
    if (hit.chunk) chunk_rows.push_back(hit.chunk->chunk_rowid);
  }
  std::unordered_map<std::string, MediaItem> items;
  auto read_items = sql::each_row(
      db, kItems,
      [&](sqlite::Statement& row) -> CoreStatus {
        auto item = read_media_row(row);
        if (!item) return core_fail(item.error());
        std::string id = item->id;
        items.try_emplace(std::move(id), std::move(*item));
        return {};
      },
      json_list(page_ids));
  if (!read_items) return core_fail(read_items.error());
  // The page rows' snippets from their kept instances; the few without, in one more pass.
  std::unordered_map<std::int64_t, sqlite::Blob*> instances_of;
  for (auto& hit : *fts) {
    if (hit.instances) instances_of.try_emplace(hit.rowid, &*hit.instances);
  }
  std::vector<KeptRow> kept;
  std::erase_if(snippet_rows, [&](std::int64_t row) {
    auto found = instances_of.find(row);
    if (found == instances_of.end()) return false;
    kept.push_back({row, std::move(*found->second)});
    instances_of.erase(found);
    return true;
  });
  auto made = kept_row_snippets(db, kept, {kMarkStart, kMarkEnd, "…", 12});
  if (!made) return core_fail(made.error());
  std::unordered_map<std::int64_t, std::string> snippets = std::move(*made);
  if (!snippet_rows.empty()) {
    auto read = sql::each_row(
        db, kSnippets,
        [&](sqlite::Statement& row) { snippets[row.get<std::int64_t>(0)] = row.get<std::string>(1); }, expression,
        json_list(snippet_rows));
    if (!read) return core_fail(read.error());
  }
  // The shown chunks' pages from a set that holds them, as they were when it was scanned; else
  // from their rows.
  std::unordered_map<std::int64_t, ChunkPage> chunk_pages;
  std::optional<std::vector<ChunkPage>> held_pages;
  if (!chunk_rows.empty() && held_state) held_pages = chunk_list->held_pages(chunk_rows, *held_state);
  if (held_pages) {
    for (std::size_t i = 0; i < chunk_rows.size(); ++i) chunk_pages.try_emplace(chunk_rows[i], std::move((*held_pages)[i]));
  } else if (!chunk_rows.empty()) {
    auto read = sql::each_row(
        db, kChunkTexts,
        [&](sqlite::Statement& row) {
          chunk_pages.try_emplace(row.get<std::int64_t>(0), snippet_from_text(row.get<std::string>(1)),
                                  row.get<std::optional<std::int64_t>>(2), row.get<std::optional<std::int64_t>>(3));
        },
        json_list(chunk_rows));
    if (!read) return core_fail(read.error());
  }

  std::vector<std::string> snippet_words;
  for (auto word : split_unicode_whitespace(query)) {
    if (word.size() >= 2) snippet_words.push_back(unicode_lower(word));
  }

  std::vector<SearchHit> out;
  out.reserve(fused.size());
  std::vector<std::size_t> needs_segment;
  for (std::size_t i = 0; i < fused.size(); ++i) {
    FusedHit& f = fused[i];
    SearchHit hit;
    auto item = items.find(f.media_id);
    if (item == items.end()) return core_fail(CoreError::not_found(fmt::format("media item {} not found", f.media_id)));
    hit.item = std::move(item->second);
    for (std::int64_t row : f.rows) {
      auto snippet = snippets.find(row);
      if (snippet != snippets.end() && !trim_unicode_whitespace(snippet->second).empty()) {
        hit.snippet = remove_marks(snippet->second);
        hit.snippet_marked = std::move(snippet->second);
        break;
      }
    }
    // A chunk gone from the rows read gives an empty text and no span.
    static const ChunkPage kNoChunk;
    const ChunkPage* chunk = nullptr;
    if (f.chunk) {
      auto found = chunk_pages.find(f.chunk->chunk_rowid);
      chunk = found != chunk_pages.end() ? &found->second : &kNoChunk;
    }
    if (!hit.snippet_marked && chunk) hit.snippet = chunk->snippet;
    if (chunk && chunk->start_ms) {
      hit.start_ms = chunk->start_ms;
      hit.end_ms = chunk->end_ms;
    } else if (!snippet_words.empty()) {
      needs_segment.push_back(i);
    } else if (chunk) {
      hit.end_ms = chunk->end_ms;
    }
    if (promoted && i == 0) {
      hit.source = "title";
      hit.score = 1.0f;
    } else {
      hit.source = source_of(f);
      hit.score = f.score;
    }
    out.push_back(std::move(hit));
  }

  // Spans from the first transcript segment holding a snippet word, for the hits without a
  // timed chunk.
  std::vector<std::string> segment_ids;
  for (std::size_t i : needs_segment) segment_ids.push_back(out[i].item.id);
  auto segments = first_texts<std::string>(db, kSegments, segment_ids);
  if (!segments) return core_fail(segments.error());
  for (std::size_t i : needs_segment) {
    SearchHit& hit = out[i];
    std::optional<Seg> segment;
    if (auto json = segments->find(hit.item.id); json != segments->end()) {
      segment = matching_segment(json->second, snippet_words);
    }
    if (segment) {
      hit.start_ms = segment->startMs;
      hit.end_ms = segment->endMs;
      if (!hit.snippet) hit.snippet = snippet_from_text(trim_unicode_whitespace(segment->text));
    } else if (fused[i].chunk) {
      if (auto found = chunk_pages.find(fused[i].chunk->chunk_rowid); found != chunk_pages.end()) {
        hit.end_ms = found->second.end_ms;
      }
    }
  }
  return out;
}

// The query's phrases as the index is asked them (search_terms.hpp) at the data the transaction
// `tx` reads, and that data's version. The lookups cost some milliseconds a word, so phrases
// looked up at the same version (`known`) are taken as they are.
struct AskedPhrases {
  std::vector<std::string> phrases;
  std::optional<std::int64_t> version;
};
CoreResult<AskedPhrases> asked_phrases(sqlite::Database& tx, std::string_view query, const AskedPhrases* known) {
  // The pragma is the transaction's first read, so its version is the one of the data read next.
  auto version = sql::first_value<std::int64_t>(tx, "PRAGMA data_version");
  if (!version) return core_fail(version.error());
  if (known && known->version && *version == known->version) return *known;
  auto phrases = indexed_match_phrases(tx, query);
  if (!phrases) return core_fail(phrases.error());
  return AskedPhrases{std::move(*phrases), *version};
}

constexpr const char* kCountItems = "SELECT COUNT(*) FROM media_items";
constexpr const char* kCountRows = "SELECT COUNT(*) FROM media_fts_docsize";
// Whether the full-text table has as many rows as there are items. Its size table has one small
// row per document, so counting it gives COUNT(*) of media_fts without reading every document's
// text.
CoreResult<bool> index_whole(sqlite::Database& db) {
  auto items = sql::first_value<std::int64_t>(db, kCountItems);
  if (!items) return core_fail(items.error());
  auto rows = sql::first_value<std::int64_t>(db, kCountRows);
  if (!rows) return core_fail(rows.error());
  return items->value_or(0) == rows->value_or(0);
}

}  // namespace

CoreStatus install_search_functions(sqlite::Database& db) {
  if (auto ranked = install_rank_function(db); !ranked) return ranked;
  if (auto terms = install_term_lookup(db); !terms) return terms;
  return install_snippet_function(db);
}

nlohmann::ordered_json search_hit_json(const SearchHit& hit) {
  auto optional = [](const auto& value) -> nlohmann::ordered_json {
    if (!value) return nullptr;
    return *value;
  };
  nlohmann::ordered_json out;
  out["item"] = media_item_json(hit.item);
  out["score"] = f32_json(hit.score);
  out["snippet"] = optional(hit.snippet);
  out["snippetMarked"] = optional(hit.snippet_marked);
  out["startMs"] = optional(hit.start_ms);
  out["endMs"] = optional(hit.end_ms);
  out["source"] = hit.source;
  return out;
}

CoreResult<std::vector<SearchHit>> search_media_hybrid(Store& store, SemanticIndex* index, std::string_view query,
                                                       std::uint64_t limit, bool vector) {
  const std::size_t wanted = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, kMaxSearchHits));
  query = bounded_search_query(query);
  const std::string expression = fts_match_expression(query);
  if (expression.empty()) return std::vector<SearchHit>{};

  // The model lock comes before any connection lock.
  std::optional<std::vector<float>> query_vector;
  if (vector && index != nullptr && split_unicode_whitespace(query).size() >= 2 && index->model.ready()) {
    if (auto embedded = index->model.embed_query(query)) query_vector = std::move(*embedded);
  }
  // The data version is read before the counts, so a commit after it shows as a newer version
  // next time.
  struct Start {
    std::optional<std::int64_t> version;
    bool large = false;
    AskedPhrases asked;      // on a large library
    ReadAheadHold ahead;     // kept until the search is done
    IndexCountsAhead whole;  // on a large library whose index was not found whole at this version
  };
  auto started = store.read().with([&](sqlite::Database& db) -> CoreResult<Start> {
    auto version = sql::first_value<std::int64_t>(db, "PRAGMA data_version");
    if (!version) return core_fail(version.error());
    Start start{*version, full_text_rowid_span(db) >= kReadAheadDocuments, {}, {}, {}};
    // On a large library what the first query of changed data waits for is read meanwhile on
    // other connections: every document's length and the query's phrase counts; and its matches
    // are ranked there side by side. The phrases as the search will ask them, if the data stays.
    if (start.large) {
      // Every length first: it needs no terms, and the ranking waits for it longest.
      (void)read_ahead(db, {}, {});
      // Whether every item has its full-text row: on a large library a count of each is a pass
      // over a million rows, so the rows are those the lengths' read finds and the items are
      // counted on one of its connections meanwhile; a search that finds the index not whole is
      // made again once it is mended.
      if (*version != store.fts_whole_at().load()) start.whole = index_counts_ahead(db);
      auto asked = sqlite::transaction(
          db, [&](sqlite::Database& tx) { return asked_phrases(tx, query, nullptr); }, sqlite::Begin::Deferred);
      if (!asked) return core_fail(asked.error());
      start.asked = std::move(*asked);
      start.ahead = read_ahead(db, joined_phrases(start.asked.phrases), start.asked.phrases);
    }
    return start;
  });
  if (!started) return core_fail(started.error());
  const auto version = started->version;
  const bool checked = version && *version == store.fts_whole_at().load();
  auto reconcile = [&store]() -> CoreStatus {
    return store.write().with([](sqlite::Database& db) {
      return sql::in_transaction(db, [](sqlite::Database& tx) { return reconcile_media_fts(tx); });
    });
  };
  auto mark_whole = [&] {
    if (version) store.fts_whole_at() = *version;
  };
  const IndexCountsAhead& whole_ahead = started->whole;
  auto count_here = [&store] { return store.read().with([](sqlite::Database& db) { return index_whole(db); }); };
  if (!checked && !whole_ahead.valid()) {
    auto whole = count_here();
    if (!whole) return core_fail(whole.error());
    if (!*whole) {
      if (auto mended = reconcile(); !mended) return core_fail(mended.error());
    } else {
      mark_whole();
    }
  }

  // One read transaction, so the legs, the page's items and its snippets see one state. On a
  // large library a prefix that begins one term only is asked as that term (search_terms.hpp);
  // on a small one a prefix's rows are few, merged quickly, and the lookups are not made.
  const bool large = started->large;
  auto search = [&] {
    return store.read().with([&](sqlite::Database& db) {
      return sqlite::transaction(
          db,
          [&](sqlite::Database& tx) -> CoreResult<std::vector<SearchHit>> {
            auto hits = [&]() -> CoreResult<std::vector<SearchHit>> {
              if (!large) return search_on(store, index, tx, query, expression, query_vector, wanted);
              auto asked = asked_phrases(tx, query, &started->asked);
              if (!asked) return core_fail(asked.error());
              return search_on(store, index, tx, query, joined_phrases(asked->phrases), query_vector, wanted);
            }();
            if (!hits) return hits;
            // The shown items' names and tags, of the same snapshot.
            std::vector<MediaItem> items;
            items.reserve(hits->size());
            for (auto& hit : *hits) items.push_back(std::move(hit.item));
            if (auto named = names_and_tags_on(tx, store.names_and_tags(), items); !named) {
              return core_fail(named.error());
            }
            for (std::size_t i = 0; i < items.size(); ++i) (*hits)[i].item = std::move(items[i]);
            return hits;
          },
          sqlite::Begin::Deferred);
    });
  };
  auto hits = search();
  if (whole_ahead.valid()) {
    CoreResult<bool> whole = false;
    // Not counted there (a connection or a count failed): counted here.
    if (const auto found = whole_ahead.whole()) {
      whole = *found;
    } else {
      whole = count_here();
    }
    if (!whole) return core_fail(whole.error());
    if (!*whole) {
      if (auto mended = reconcile(); !mended) return core_fail(mended.error());
      hits = search();
    } else {
      mark_whole();
    }
  }
  if (!hits) return hits;

  // The file flags from the library folder's names held in memory (looked up on the disk
  // where it cannot tell), as the listings have them.
  std::vector<MediaItem> items;
  items.reserve(hits->size());
  for (auto& hit : *hits) items.push_back(std::move(hit.item));
  store.file_presence().set_flags(items);
  for (std::size_t i = 0; i < items.size(); ++i) (*hits)[i].item = std::move(items[i]);
  return hits;
}

CoreStatus reindex_fts_with_extra(Store& store, std::string_view media_id, std::string_view extra) {
  return store.write().with([&](sqlite::Database& db) {
    return sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus {
      auto title = sql::first_value<std::optional<std::string>>(
          tx, "SELECT title FROM media_items WHERE id = ?1 AND deleted_at IS NULL", media_id);
      if (!title) return core_fail(title.error());
      auto transcript = sql::first_value<std::string>(
          tx, "SELECT text FROM transcripts WHERE media_id = ?1 AND deleted_at IS NULL", media_id);
      if (!transcript) return core_fail(transcript.error());
      const std::string_view trimmed = trim_unicode_whitespace(extra);
      std::string combined;
      if (!*transcript) {
        combined = trimmed;
      } else if (!trimmed.empty()) {
        combined = **transcript + "\n" + std::string(trimmed);
      } else {
        combined = **transcript;
      }
      std::optional<std::string> item_title = *title ? **title : std::nullopt;
      return reindex_fts_row(tx, media_id, item_title, combined);
    });
  });
}

}  // namespace quorvane::core
