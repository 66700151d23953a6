// The search as it was first written (every leg reading whole items, snippets for every
// candidate, the chunk list copied with its items) is kept here as the reference: on a fixed
// library with titles, transcripts, segments, tags, speaker names, chunk vectors and a trashed
// item, the search must give the same hits, in the same order, with the same scores, snippets,
// spans and items, for every query, limit and leg choice below.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/library_listing.hpp"
#include "core/search.hpp"
#include "core/search_index.hpp"
#include "core/search_text.hpp"
#include "core/unicode_case.hpp"
#include "core/utf8_text.hpp"
#include "search/search_fixture.hpp"

namespace quorvane::testing {
namespace {

using core::CoreResult;
using core::CoreStatus;
using core::MediaItem;
using core::SearchHit;
namespace sql = core::sql;

// The snippet query puts these around each matched word, and `remove_marks` takes the same two out
// again to get the plain snippet.
constexpr std::string_view kMarkStart = "\xEE\x80\x80";
constexpr std::string_view kMarkEnd = "\xEE\x80\x81";

// Puts `m.` before each name in the shared column list, so `id, title` becomes `m.id, m.title`;
// the joined tables have an `id` of their own. The list must be separated by exactly a comma and
// one space. Callers append their extra columns after these and read them from index 16 on.
std::string prefixed_media_columns() {
  std::string columns;
  for (std::string_view rest = core::MEDIA_COLUMNS; !rest.empty();) {
    auto comma = rest.find(", ");
    if (!columns.empty()) columns += ", ";
    columns += "m." + std::string(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
  }
  return columns;
}

struct RefFts {
  MediaItem item;
  std::string marked;
};
// One item with its nearest chunk: the times and text belong to the chunk that gave `cosine`.
struct RefVector {
  MediaItem item;
  float cosine = 0;
  std::optional<std::int64_t> start_ms, end_ms;
  std::string text;
};
struct RefFacet {
  MediaItem item;
  std::size_t matches = 0;
};
// What the three legs together know about one item. `score` sums over the legs, `best` is the
// cosine of the attached chunk, and the flags later spell out the source.
struct RefFused {
  MediaItem item;
  std::optional<RefVector> chunk;
  std::optional<std::string> marked;
  float score = 0;
  float best = 0;
  bool fts = false, vector = false, facet = false;
};

// All or nothing: text that does not parse, a value that is not an object, or a single name that
// is not a string gives an empty list, even if other names were already read. `{"0":3}` therefore
// yields no names.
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

std::string remove_marks(std::string text) {
  for (auto mark : {kMarkStart, kMarkEnd}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) text.erase(at, mark.size());
  }
  return text;
}

// Scans every live chunk that has a vector and keeps the nearest one for each item, so an item
// takes only one rank however many chunks it has.
std::vector<RefVector> reference_vectors(sqlite::Database& db, const std::vector<float>& query, std::size_t k) {
  std::vector<RefVector> best;
  std::unordered_map<std::string, std::size_t> of_item;
  float qn2 = 0;
  for (float v : query) qn2 += v * v;
  auto read = sql::each_row(db,
                            "SELECT " + prefixed_media_columns() +
                                ", c.embedding, c.text, c.start_ms, c.end_ms FROM media_chunks c JOIN media_items m "
                                "ON m.id = c.media_id WHERE m.deleted_at IS NULL AND c.embedding IS NOT NULL",
                            [&](sqlite::Statement& row) -> CoreStatus {
                              auto vector = core::decode_embedding(row.column_blob(16));
                              // A vector of another length cannot be compared with the query and
                              // is passed over without an error.
                              if (vector.size() != query.size()) return {};
                              float dot = 0, n2 = 0;
                              for (std::size_t d = 0; d < vector.size(); ++d) dot += query[d] * vector[d];
                              for (float v : vector) n2 += v * v;
                              // A zero vector has no direction; leaving here avoids a division by
                              // zero.
                              if (qn2 == 0 || n2 == 0) return {};
                              const float cosine = dot / (std::sqrt(qn2) * std::sqrt(n2));
                              if (!std::isfinite(cosine) || cosine < core::kMinCosine) return {};
                              auto item = core::read_media_row(row);
                              if (!item) return core::core_fail(item.error());
                              RefVector hit{std::move(*item), cosine, row.get<std::optional<std::int64_t>>(18),
                                            row.get<std::optional<std::int64_t>>(19), row.get<std::string>(17)};
                              // `of_item` holds each item's slot in `best`. A nearer chunk
                              // replaces the slot's content but not its position, and an equal one
                              // changes nothing, so the earliest chunk read wins a tie. The stable
                              // sort below then leaves items of equal cosine in the order they
                              // were first met.
                              auto [at, fresh] = of_item.try_emplace(hit.item.id, best.size());
                              if (fresh) {
                                best.push_back(std::move(hit));
                              } else if (cosine > best[at->second].cosine) {
                                best[at->second] = std::move(hit);
                              }
                              return {};
                            });
  EXPECT_TRUE(read);
  std::stable_sort(best.begin(), best.end(), [](const auto& a, const auto& b) { return a.cosine > b.cosine; });
  if (best.size() > k) best.resize(k);
  return best;
}

// Counts, for each live item, how many query words begin some word of its tag or speaker names.
// Names from both sources are pooled per item before counting.
std::vector<RefFacet> reference_facets(sqlite::Database& db, std::string_view query, std::size_t k) {
  std::vector<std::string> words;
  for (auto word : core::split_unicode_whitespace(query)) words.push_back(core::unicode_lower(word));
  struct Named {
    MediaItem item;
    std::vector<std::string> names;
  };
  std::vector<Named> named;
  std::unordered_map<std::string, std::size_t> index_of;
  // Both reads pass through here with the item's columns first, so an item met by tag and again by
  // speaker gets one entry that collects all its names.
  auto add = [&](sqlite::Statement& row, std::vector<std::string> names) {
    auto id = row.get<std::string>(0);
    auto found = index_of.find(id);
    if (found == index_of.end()) {
      found = index_of.emplace(id, named.size()).first;
      named.push_back({*core::read_media_row(row), {}});
    }
    for (auto& name : names) named[found->second].names.push_back(core::unicode_lower(name));
  };
  EXPECT_TRUE(sql::each_row(db,
                            "SELECT " + prefixed_media_columns() +
                                ", t.name FROM media_tags mt JOIN tags t ON t.id = mt.tag_id JOIN media_items m ON "
                                "m.id = mt.media_id WHERE m.deleted_at IS NULL",
                            [&](sqlite::Statement& row) { add(row, {row.get<std::string>(16)}); }));
  EXPECT_TRUE(sql::each_row(db,
                            "SELECT " + prefixed_media_columns() +
                                ", tr.speaker_names_json AS names FROM transcripts tr JOIN media_items m ON m.id = "
                                "tr.media_id WHERE tr.deleted_at IS NULL AND tr.speaker_names_json IS NOT NULL AND "
                                "m.deleted_at IS NULL",
                            [&](sqlite::Statement& row) { add(row, speaker_display_names(row.get<std::string>(16))); }));
  std::vector<RefFacet> hits;
  for (auto& entry : named) {
    std::size_t matches = 0;
    for (const auto& word : words) {
      bool found = false;
      for (const auto& name : entry.names) {
        // Matches prefixes of single words after lowercasing: `rev` finds both `Quarterly Review`
        // and `Rev Smith`, while `view` finds neither. A query word counts once per item, no
        // matter how many names it fits.
        for (auto name_word : core::split_unicode_whitespace(name)) found = found || name_word.starts_with(word);
      }
      if (found) ++matches;
    }
    if (matches > 0) hits.push_back({std::move(entry.item), matches});
  }
  // More matched words come first, then the newer item. The dates are compared as text, which
  // works because they are written as year, month, day and time with fixed widths.
  std::stable_sort(hits.begin(), hits.end(), [](const RefFacet& a, const RefFacet& b) {
    if (a.matches != b.matches) return a.matches > b.matches;
    return a.item.created_at > b.item.created_at;
  });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

// Runs the legs, fuses their rankings by item, promotes a title match, cuts to the limit and only
// then fills in snippets and times. Without a query vector the vector leg is skipped and the other
// two still run.
std::vector<SearchHit> reference_search(core::Store& store, const std::optional<std::vector<float>>& query_vector,
                                        std::string_view query, std::uint64_t limit) {
  const std::size_t wanted = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, core::kMaxSearchHits));
  const std::string expression = core::fts_match_expression(query);
  // A query that leaves no full-text expression gives no hits at all; the vector and facet legs
  // are not asked either.
  if (expression.empty()) return {};
  // Each leg delivers more candidates than are wanted, since an item low in two legs can end above
  // one that is high in a single leg. A limit of 1 gives 30 candidates and a limit of 5 gives 50.
  const std::size_t k = std::max<std::size_t>(10 * wanted, 30);
  auto hits = store.read().with([&](sqlite::Database& db) {
    std::vector<RefFts> fts;
    EXPECT_TRUE(sql::each_row(
        db,
        "SELECT " + prefixed_media_columns() + ", snippet(media_fts, -1, '" + std::string(kMarkStart) + "', '" +
            std::string(kMarkEnd) +
            "', '…', 12) AS snip FROM media_fts JOIN media_items m ON m.id = media_fts.media_id WHERE media_fts "
            "MATCH ?1 AND m.deleted_at IS NULL ORDER BY rank LIMIT ?2",
        [&](sqlite::Statement& row) { fts.push_back({*core::read_media_row(row), row.get<std::string>(16)}); },
        expression, static_cast<std::int64_t>(k)));
    std::vector<RefVector> nearest;
    if (query_vector) nearest = reference_vectors(db, *query_vector, k);
    auto facets = reference_facets(db, query, k);

    std::vector<RefFused> fused;
    std::unordered_map<std::string, std::size_t> position;
    // Finds or adds the item's entry and adds this leg's share of the score. The reference points
    // into `fused`, so it must not be kept across another call, which may grow the vector.
    auto hit_for = [&](const MediaItem& item, std::size_t rank) -> RefFused& {
      auto [at, fresh] = position.try_emplace(item.id, fused.size());
      if (fresh) fused.push_back({item});
      RefFused& hit = fused[at->second];
      // Ranks start at 0, so first place adds 1/61, about 0.0164. An item first in one leg and
      // third in another gets 1/61 + 1/63, about 0.0323, and passes an item that is first in one
      // leg only. The sum stays in float because the scores are compared digit for digit.
      hit.score += 1.0f / static_cast<float>((static_cast<int>(rank) + 60) + 1);
      return hit;
    };
    for (std::size_t r = 0; r < fts.size(); ++r) {
      RefFused& hit = hit_for(fts[r].item, r);
      hit.fts = true;
      if (!hit.marked && !core::trim_unicode_whitespace(fts[r].marked).empty()) hit.marked = fts[r].marked;
    }
    for (std::size_t r = 0; r < nearest.size(); ++r) {
      RefFused& hit = hit_for(nearest[r].item, r);
      hit.vector = true;
      // `best` starts at 0, so only a positive cosine attaches its chunk; the vector flag is set
      // either way.
      if (nearest[r].cosine > hit.best) {
        hit.best = nearest[r].cosine;
        hit.chunk = nearest[r];
      }
    }
    for (std::size_t r = 0; r < facets.size(); ++r) hit_for(facets[r].item, r).facet = true;
    // Higher score first, then higher cosine. Entries equal in both keep the order they were added
    // in: full-text hits, then vector hits, then facet hits.
    std::stable_sort(fused.begin(), fused.end(), [](const RefFused& a, const RefFused& b) {
      if (auto order = std::strong_order(b.score, a.score); order != 0) return order < 0;
      return std::strong_order(b.best, a.best) < 0;
    });
    bool promoted = false;
    const std::string key = core::normalise_for_title(query);
    // The best-ranked item whose normalised title equals the normalised query moves to the front,
    // and the entries it passes keep their order. This has to come before the cut, or a title
    // match ranked below the limit would be lost.
    for (auto it = fused.begin(); it != fused.end(); ++it) {
      if (it->item.title && core::normalise_for_title(*it->item.title) == key) {
        std::rotate(fused.begin(), it, it + 1);
        promoted = true;
        break;
      }
    }
    if (fused.size() > wanted) fused.resize(wanted);
    std::vector<std::string> words;
    for (auto word : core::split_unicode_whitespace(query)) {
      // The size is in bytes, not letters: `x` is dropped, but `ü` takes two bytes in UTF-8 and
      // stays.
      if (word.size() >= 2) words.push_back(core::unicode_lower(word));
    }
    std::vector<SearchHit> out;
    for (std::size_t i = 0; i < fused.size(); ++i) {
      RefFused& f = fused[i];
      SearchHit hit;
      hit.item = f.item;
      // The marked full-text snippet comes first, then the chunk's text. If neither exists, a
      // matching segment may supply the snippet further down.
      if (f.marked) {
        hit.snippet = remove_marks(*f.marked);
        hit.snippet_marked = f.marked;
      } else if (f.chunk) {
        hit.snippet = core::snippet_from_text(f.chunk->text);
      }
      // A chunk with a start time settles the span. Otherwise the transcript's segments are
      // searched for one that contains a query word.
      if (f.chunk && f.chunk->start_ms) {
        hit.start_ms = f.chunk->start_ms;
        hit.end_ms = f.chunk->end_ms;
      } else {
        std::optional<core::Seg> segment;
        if (!words.empty()) {
          auto json = sql::first_value<std::string>(
              db, "SELECT segments_json FROM transcripts WHERE media_id = ?1 AND deleted_at IS NULL AND "
                  "segments_json IS NOT NULL",
              hit.item.id);
          if (json && *json) {
            if (auto segments = core::read_segments(**json)) {
              for (auto& s : *segments) {
                const std::string lower = core::unicode_lower(s.text);
                // Any one word is enough, and it may sit inside a longer word. The first segment
                // in stored order wins, not the one with the most matches.
                if (std::any_of(words.begin(), words.end(), [&](const auto& w) { return lower.find(w) != std::string::npos; })) {
                  segment = s;
                  break;
                }
              }
            }
          }
        }
        if (segment) {
          hit.start_ms = segment->startMs;
          hit.end_ms = segment->endMs;
          if (!hit.snippet) hit.snippet = core::snippet_from_text(core::trim_unicode_whitespace(segment->text));
        } else if (f.chunk) {
          // A chunk without a start, and no segment to replace it, still passes on its end. The
          // hit then has an end time and no start.
          hit.end_ms = f.chunk->end_ms;
        }
      }
      // Only the promoted hit, now at the front, is called `title`, and that label replaces the
      // legs that found it. Any other hit joins its legs in fixed order, such as `fts+facet`.
      hit.source = promoted && i == 0 ? "title" : "";
      if (hit.source.empty()) {
        for (auto [found, name] : {std::pair{f.fts, "fts"}, std::pair{f.vector, "vector"}, std::pair{f.facet, "facet"}}) {
          if (found) hit.source += (hit.source.empty() ? "" : "+") + std::string(name);
        }
      }
      // The promoted hit reports 1.0 in place of its fused score.
      hit.score = promoted && i == 0 ? 1.0f : f.score;
      out.push_back(std::move(hit));
    }
    return out;
  });
  std::vector<MediaItem> items;
  for (auto& hit : hits) {
    // The flags are set before the copy, so the copy in `items` carries them. `items` keeps the
    // order of `hits`, because the loop below moves each item back by index.
    core::set_file_presence_flags(store.media_root(), hit.item);
    items.push_back(hit.item);
  }
  // The whole-library speaker-name read of the first version, restricted here only by the map.
  std::unordered_map<std::string, std::string> names;
  EXPECT_TRUE(store.read().with([&](sqlite::Database& db) {
    return sql::each_row(db,
                         "SELECT media_id, speaker_names_json FROM transcripts WHERE deleted_at IS NULL AND "
                         "speaker_names_json IS NOT NULL",
                         [&](sqlite::Statement& row) { names[row.get<std::string>(0)] = row.get<std::string>(1); });
  }));
  EXPECT_TRUE(core::tag_ids_by_media(store, items));
  for (std::size_t i = 0; i < hits.size(); ++i) {
    hits[i].item = std::move(items[i]);
    // Items without stored names are left as they were read.
    if (auto found = names.find(hits[i].item.id); found != names.end()) hits[i].item.speaker_names_json = found->second;
  }
  return hits;
}

// The accented and capitalised words make the corpus exercise lowercasing beyond ASCII.
const std::vector<std::string> kWords = {"budget", "review",  "roadmap", "launch", "customer", "design", "sprint",
                                         "hiring", "release", "numbers", "quarter", "support",  "notes",  "planning",
                                         "café",   "demo",    "ticket",  "meeting", "Über",    "ärger"};

class SearchPaths : public SearchTest {
 protected:
  static constexpr std::size_t kDim = 16;

  // Advances the caller's generator, so the order of the calls decides which chunk or query gets
  // which vector.
  std::vector<float> vector_for(std::mt19937& random) {
    std::normal_distribution<float> normal;
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(random);
    return v;
  }

  // Builds 80 items whose features repeat with different periods (3, 4, 5, 6, 7 and 11), so they
  // meet in many combinations. The seed is fixed, and any extra draw changes all text and vectors
  // that follow.
  void fill() {
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> word(0, kWords.size() - 1);
    auto sentence = [&](int n) {
      std::string text;
      for (int i = 0; i < n; ++i) text += (i ? " " : "") + kWords[word(random)];
      return text;
    };
    const char* tag_names[] = {"Quarterly Review", "Design", "customer calls", "Hiring"};
    const char* speaker_names[] = {R"({"0":"Ann Lee","1":"Bob"})", R"({"0":"Rev Smith"})", R"({"0":"Café Owner"})",
                              "not json", R"({"0":3})"};
    for (int i = 0; i < 80; ++i) {
      const std::string id = fmt::format("item{:02}", i);
      std::string segments = "[";
      std::string transcript;
      for (int s = 0; s < 6; ++s) {
        const std::string text = sentence(8);
        segments += fmt::format(R"({}{{"startMs":{},"endMs":{},"text":{}}})", s ? "," : "", s * 5000, s * 5000 + 4000,
                                nlohmann::json(text).dump());
        transcript += (s ? " " : "") + text;
      }
      segments += "]";
      // Every seventh item, from item03 on, has no transcript. Its segments are then dropped too,
      // because `add_item` stores them only with a transcript.
      const bool spoken = i % 7 != 3;
      std::optional<std::string> title = sentence(1 + i % 3);
      if (i % 11 == 5) title = std::nullopt;
      add_item({.id = id,
                .title = title,
                .transcript = spoken ? std::optional(transcript) : std::nullopt,
                .segments_json = i % 5 == 1 ? std::optional<std::string>("[broken") : std::optional(segments),
                .created_at = fmt::format("2024-01-{:02} {:02}:00:00", 1 + i % 28, i % 24)});
      // The 20 tagged items share four names: item00 and item16 both get `Quarterly Review`. That
      // is why `tag` below looks for an existing tag first.
      if (i % 4 == 0) tag(id, tag_names[(i / 4) % 4]);
      // Names are written onto the transcript row, so an item that is not spoken cannot have them.
      if (spoken && i % 3 == 0) speakers(id, speaker_names[(i / 3) % 5]);
      // Items with a remainder of 2 by 6 get no chunks. Of the three chunks of the others, only
      // the middle one has a start time, from 1000 to 1900; the first has just its end, 900.
      for (int c = 0; i % 6 != 2 && c < 3; ++c) {
        add_chunk(id, sentence(30), vector_for(random), c % 2 ? std::optional<std::int64_t>(c * 1000) : std::nullopt,
                  c * 1000 + 900);
      }
    }
    // Between them these two would show up in each leg if trashed items were not left out: item10
    // has chunks, item44 has a transcript and the `Hiring` tag, and both have titles.
    trash("item10");
    trash("item44");
  }

  // Hides the base helper, which creates a tag on every call. A known name is linked to the tag it
  // already has, and only a new one goes to the base.
  void tag(const std::string& media_id, const std::string& name) {
    auto existing = core::list_tags(store());
    ASSERT_TRUE(existing);
    for (const auto& t : *existing) {
      if (t.name == name) {
        ASSERT_TRUE(core::set_media_tag(store(), {media_id}, t.id));
        return;
      }
    }
    SearchTest::tag(media_id, name);
  }
};

TEST_F(SearchPaths, TheSearchGivesWhatTheFirstVersionGaveHitByHit) {
  fill();
  std::mt19937 random(99);
  const std::vector<std::string> queries = {"budget",        "budget review", "rev",        "qua",
                                            "café demo",     "design sprint", "ann",        "\"hiring\" plan",
                                            "Quarterly Review", "ü",          "über ärger", "customer calls support",
                                            "x",             "notes release numbers"};
  // Each query gets a vector, one-word queries included, so the table never decides whether the
  // vector leg runs.
  for (const auto& query : queries) table_->vectors[query] = vector_for(random);
  load_model();

  std::map<std::string, int> sources;  // the corpus must reach every leg, or the test proves little
  for (const auto& query : queries) {
    for (std::uint64_t limit : {1, 5, 30}) {
      for (bool vector : {false, true}) {
        SCOPED_TRACE(fmt::format("query `{}`, limit {}, vector {}", query, limit, vector));
        std::optional<std::vector<float>> query_vector;
        // With a one-word query the reference gets no vector even when the vector leg is asked
        // for, so the search is expected to skip that leg by itself.
        if (vector && core::split_unicode_whitespace(query).size() >= 2) query_vector = table_->vectors[query];
        auto expected = reference_search(store(), query_vector, query, limit);
        auto got = search(query, limit, vector);
        // Must stop the test on a mismatch, since the loop below indexes both lists by the same
        // position.
        ASSERT_EQ(got.size(), expected.size());
        for (const auto& hit : got) ++sources[hit.source];
        for (std::size_t i = 0; i < got.size(); ++i) {
          // Comparing the JSON text covers the item, score, snippets, times and source at once.
          EXPECT_EQ(core::search_hit_json(got[i]).dump(), core::search_hit_json(expected[i]).dump()) << "hit " << i;
        }
      }
    }
  }
  // A label that never occurred is created here with a count of 0, so it fails the check instead
  // of going unnoticed.
  for (const char* source : {"fts", "fts+vector", "vector", "facet", "fts+facet", "title"}) {
    EXPECT_GT(sources[source], 0) << source;
  }
}

}  // namespace
}  // namespace quorvane::testing
