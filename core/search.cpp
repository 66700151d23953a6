#include "core/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <compare>
#include <unordered_map>

#include "core/library_listing.hpp"
#include "core/search_index.hpp"
#include "core/search_text.hpp"
#include "core/unicode_case.hpp"
#include "core/sql.hpp"
#include "core/utf8_text.hpp"

namespace quorvane::core {

namespace {

constexpr std::string_view kMarkStart = "\xEE\x80\x80";  // U+E000
constexpr std::string_view kMarkEnd = "\xEE\x80\x81";    // U+E001
constexpr int kFusionK = 60;

std::string prefixed_media_columns() {
  std::string columns;
  for (std::string_view rest = MEDIA_COLUMNS; !rest.empty();) {
    auto comma = rest.find(", ");
    if (!columns.empty()) columns += ", ";
    columns += "m." + std::string(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
  }
  return columns;
}

// Ordered by `rank`, which is bm25 with equal column weights: FTS5 then sorts the matches
// itself and computes snippets for the kept rows only, where ORDER BY bm25(...) makes SQLite
// build a snippet for every match before sorting.
const std::string kFtsLeg = "SELECT " + prefixed_media_columns() + ", snippet(media_fts, -1, '" +
                            std::string(kMarkStart) + "', '" + std::string(kMarkEnd) +
                            "', '…', 12) AS snip\n"
                            "         FROM media_fts\n"
                            "         JOIN media_items m ON m.id = media_fts.media_id\n"
                            "         WHERE media_fts MATCH ?1 AND m.deleted_at IS NULL\n"
                            "         ORDER BY rank LIMIT ?2";
const std::string kFacetTags = "SELECT " + prefixed_media_columns() +
                               ", t.name FROM media_tags mt\n"
                               "             JOIN tags t ON t.id = mt.tag_id\n"
                               "             JOIN media_items m ON m.id = mt.media_id\n"
                               "             WHERE m.deleted_at IS NULL";
const std::string kFacetSpeakers = "SELECT " + prefixed_media_columns() +
                                   ", tr.speaker_names_json AS names FROM transcripts tr\n"
                                   "             JOIN media_items m ON m.id = tr.media_id\n"
                                   "             WHERE tr.deleted_at IS NULL AND tr.speaker_names_json IS NOT NULL\n"
                                   "               AND m.deleted_at IS NULL";

struct FtsHit {
  MediaItem item;
  std::string marked_snippet;
};

struct FacetHit {
  MediaItem item;
  std::size_t matches = 0;
};

struct BestChunk {
  std::optional<std::int64_t> start_ms;
  std::string text;
  std::optional<std::int64_t> end_ms;
};

struct FusedHit {
  MediaItem item;
  std::optional<BestChunk> chunk;
  std::optional<std::string> marked_snippet;
  float score = 0;
  float best_similarity = 0;
  bool by_fts = false;
  bool by_vector = false;
  bool by_facet = false;
};

std::string remove_marks(std::string text) {
  for (auto mark : {kMarkStart, kMarkEnd}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) text.erase(at, mark.size());
  }
  return text;
}

CoreResult<std::vector<FtsHit>> full_text_leg(sqlite::Database& db, const std::string& expression, std::int64_t k) {
  std::vector<FtsHit> hits;
  auto read = sql::each_row(
      db, kFtsLeg,
      [&](sqlite::Statement& row) -> CoreStatus {
        auto item = read_media_row(row);
        if (!item) return core_fail(item.error());
        hits.push_back({std::move(*item), row.get<std::string>(16)});
        return {};
      },
      expression, k);
  if (!read) return core_fail(read.error());
  return hits;
}

// The display names of a speaker-name object; nothing when the text is not an object of texts.
std::vector<std::string> speaker_display_names(const std::string& json_text) {
  auto parsed = nlohmann::json::parse(json_text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  std::vector<std::string> names;
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return {};
    names.push_back(value.get<std::string>());
  }
  return names;
}

CoreResult<std::vector<FacetHit>> facet_leg(sqlite::Database& db, std::string_view query, std::size_t k) {
  std::vector<std::string> words;
  for (auto word : split_unicode_whitespace(query)) words.push_back(unicode_lower(word));

  struct Named {
    MediaItem item;
    std::vector<std::string> names;
  };
  std::vector<Named> named;
  std::unordered_map<std::string, std::size_t> index_of;
  auto add = [&](sqlite::Statement& row, std::vector<std::string> names) -> CoreStatus {
    auto id = row.get<std::string>(0);
    auto found = index_of.find(id);
    if (found == index_of.end()) {
      auto item = read_media_row(row);
      if (!item) return core_fail(item.error());
      found = index_of.emplace(id, named.size()).first;
      named.push_back({std::move(*item), {}});
    }
    auto& list = named[found->second].names;
    for (auto& name : names) list.push_back(unicode_lower(name));
    return {};
  };
  auto tags = sql::each_row(db, kFacetTags,
                            [&](sqlite::Statement& row) -> CoreStatus { return add(row, {row.get<std::string>(16)}); });
  if (!tags) return core_fail(tags.error());
  auto speakers = sql::each_row(db, kFacetSpeakers, [&](sqlite::Statement& row) -> CoreStatus {
    return add(row, speaker_display_names(row.get<std::string>(16)));
  });
  if (!speakers) return core_fail(speakers.error());

  std::vector<FacetHit> hits;
  for (auto& entry : named) {
    std::size_t matches = 0;
    for (const auto& word : words) {
      bool found = false;
      for (const auto& name : entry.names) {
        for (auto name_word : split_unicode_whitespace(name)) {
          if (name_word.starts_with(word)) {
            found = true;
            break;
          }
        }
        if (found) break;
      }
      if (found) ++matches;
    }
    if (matches > 0) hits.push_back({std::move(entry.item), matches});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const FacetHit& a, const FacetHit& b) {
    if (a.matches != b.matches) return a.matches > b.matches;
    return a.item.created_at > b.item.created_at;
  });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

// The first transcript segment that holds a snippet word; none when there is no row, the JSON
// does not read or nothing matches.
CoreResult<std::optional<Seg>> matching_segment(sqlite::Database& db, const std::string& media_id,
                                                const std::vector<std::string>& words) {
  auto json = sql::first_value<std::string>(
      db,
      "SELECT segments_json FROM transcripts\n"
      "             WHERE media_id = ?1 AND deleted_at IS NULL AND segments_json IS NOT NULL",
      media_id);
  if (!json) return core_fail(json.error());
  if (!*json) return std::optional<Seg>{};
  auto segments = read_segments(**json);
  if (!segments) return std::optional<Seg>{};
  for (auto& segment : *segments) {
    const std::string lower = unicode_lower(segment.text);
    for (const auto& word : words) {
      if (lower.find(word) != std::string::npos) return std::optional<Seg>(std::move(segment));
    }
  }
  return std::optional<Seg>{};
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

}  // namespace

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
    if (auto embedded = index->model.embed_text(query)) query_vector = std::move(*embedded);
  }
  const std::size_t k = std::max<std::size_t>(10 * wanted, 30);

  auto counts = store.read().with([](sqlite::Database& db) -> CoreResult<bool> {
    auto items = sql::first_value<std::int64_t>(db, "SELECT COUNT(*) FROM media_items");
    if (!items) return core_fail(items.error());
    // The full-text table's size table has one small row per document, so counting it gives
    // COUNT(*) of media_fts without reading every document's text.
    auto rows = sql::first_value<std::int64_t>(db, "SELECT COUNT(*) FROM media_fts_docsize");
    if (!rows) return core_fail(rows.error());
    return items->value_or(0) == rows->value_or(0);
  });
  if (!counts) return core_fail(counts.error());
  if (!*counts) {
    auto reconciled = store.write().with([](sqlite::Database& db) {
      return sql::in_transaction(db, [](sqlite::Database& tx) { return reconcile_media_fts(tx); });
    });
    if (!reconciled) return core_fail(reconciled.error());
  }

  auto hits = store.read().with([&](sqlite::Database& db) -> CoreResult<std::vector<SearchHit>> {
    auto fts = full_text_leg(db, expression, static_cast<std::int64_t>(k));
    if (!fts) return core_fail(fts.error());
    std::vector<VectorHit> nearest;
    if (query_vector) {
      auto found = index->vectors.search(db, *query_vector, k);
      if (!found) return core_fail(found.error());
      nearest = std::move(*found);
    }
    auto facets = facet_leg(db, query, k);
    if (!facets) return core_fail(facets.error());

    // Reciprocal rank fusion, in first-sight order: full-text, then vector, then facet hits.
    std::vector<FusedHit> fused;
    std::unordered_map<std::string, std::size_t> position;
    auto hit_for = [&](const MediaItem& item, std::size_t rank) -> FusedHit& {
      auto [at, fresh] = position.try_emplace(item.id, fused.size());
      if (fresh) fused.push_back({item, {}, {}, 0, 0, false, false, false});
      FusedHit& hit = fused[at->second];
      hit.score += 1.0f / static_cast<float>((static_cast<int>(rank) + kFusionK) + 1);
      return hit;
    };
    for (std::size_t r = 0; r < fts->size(); ++r) {
      FusedHit& hit = hit_for((*fts)[r].item, r);
      hit.by_fts = true;
      const std::string& snippet = (*fts)[r].marked_snippet;
      if (!hit.marked_snippet && !trim_unicode_whitespace(snippet).empty()) hit.marked_snippet = snippet;
    }
    for (std::size_t r = 0; r < nearest.size(); ++r) {
      FusedHit& hit = hit_for(nearest[r].item, r);
      hit.by_vector = true;
      if (nearest[r].cosine > hit.best_similarity) {
        hit.best_similarity = nearest[r].cosine;
        hit.chunk = BestChunk{nearest[r].start_ms, nearest[r].text, nearest[r].end_ms};
      }
    }
    for (std::size_t r = 0; r < facets->size(); ++r) hit_for((*facets)[r].item, r).by_facet = true;

    std::stable_sort(fused.begin(), fused.end(), [](const FusedHit& a, const FusedHit& b) {
      if (auto order = std::strong_order(b.score, a.score); order != 0) return order < 0;
      return std::strong_order(b.best_similarity, a.best_similarity) < 0;
    });

    // An exact title comes first, even from beyond the limit.
    bool promoted = false;
    const std::string title_key = normalise_for_title(query);
    for (auto it = fused.begin(); it != fused.end(); ++it) {
      if (it->item.title && normalise_for_title(*it->item.title) == title_key) {
        std::rotate(fused.begin(), it, it + 1);
        promoted = true;
        break;
      }
    }
    if (fused.size() > wanted) fused.resize(wanted);

    std::vector<std::string> snippet_words;
    for (auto word : split_unicode_whitespace(query)) {
      if (word.size() >= 2) snippet_words.push_back(unicode_lower(word));
    }

    std::vector<SearchHit> out;
    out.reserve(fused.size());
    for (std::size_t i = 0; i < fused.size(); ++i) {
      FusedHit& f = fused[i];
      SearchHit hit;
      hit.item = std::move(f.item);
      if (f.marked_snippet) {
        hit.snippet = remove_marks(*f.marked_snippet);
        hit.snippet_marked = std::move(f.marked_snippet);
      } else if (f.chunk) {
        hit.snippet = snippet_from_text(f.chunk->text);
      }
      if (f.chunk && f.chunk->start_ms) {
        hit.start_ms = f.chunk->start_ms;
        hit.end_ms = f.chunk->end_ms;
      } else {
        std::optional<Seg> segment;
        if (!snippet_words.empty()) {
          auto found = matching_segment(db, hit.item.id, snippet_words);
          if (!found) return core_fail(found.error());
          segment = std::move(*found);
        }
        if (segment) {
          hit.start_ms = segment->startMs;
          hit.end_ms = segment->endMs;
          if (!hit.snippet) hit.snippet = snippet_from_text(trim_unicode_whitespace(segment->text));
        } else if (f.chunk) {
          hit.end_ms = f.chunk->end_ms;
        }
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
    return out;
  });
  if (!hits) return hits;

  std::vector<MediaItem> items;
  items.reserve(hits->size());
  for (auto& hit : *hits) {
    set_file_presence_flags(store.media_root(), hit.item);
    items.push_back(std::move(hit.item));
  }
  if (auto named = speaker_names_by_media(store, items); !named) return core_fail(named.error());
  if (auto tagged = tag_ids_by_media(store, items); !tagged) return core_fail(tagged.error());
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
