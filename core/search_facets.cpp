#include "core/search_facets.hpp"

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/schema.hpp"
#include "core/search_text.hpp"
#include "core/sql.hpp"
#include "core/unicode_case.hpp"

namespace quorvane::core {

namespace {

// Links to trashed tags count as well: a tag's name is a facet until the link goes. Both read
// from the links and the named transcripts (CROSS JOIN keeps them the outer loop): left to
// itself, SQLite walks every live item and looks for its links, which on a large library with
// few tags or names cost most of a first search.
constexpr std::string_view kTagNames =
    "SELECT mt.media_id, m.created_at, t.name FROM media_tags mt\n"
    "             CROSS JOIN tags t ON t.id = mt.tag_id\n"
    "             CROSS JOIN media_items m ON m.id = mt.media_id\n"
    "             WHERE m.deleted_at IS NULL";
constexpr std::string_view kSpeakerNames =
    "SELECT tr.media_id, m.created_at, tr.speaker_names_json FROM transcripts tr\n"
    "             CROSS JOIN media_items m ON m.id = tr.media_id\n"
    "             WHERE tr.deleted_at IS NULL AND tr.speaker_names_json IS NOT NULL\n"
    "               AND m.deleted_at IS NULL";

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

}  // namespace

CoreResult<FacetNames> FacetNames::load(sqlite::Database& db) {
  FacetNames names;
  std::unordered_map<std::string, std::uint32_t> index_of;
  auto add = [&](sqlite::Statement& row, const std::vector<std::string>& texts, bool tagged) {
    std::string id = row.get<std::string>(0);
    auto found = index_of.find(id);
    if (found == index_of.end()) {
      found = index_of.emplace(id, static_cast<std::uint32_t>(names.items_.size())).first;
      names.items_.push_back({std::move(id), row.get<std::string>(1), tagged});
    }
    for (const auto& text : texts) {
      const std::string lowered = unicode_lower(text);
      for (auto word : split_unicode_whitespace(lowered)) names.words_.push_back({std::string(word), found->second});
    }
  };
  auto tags = sql::each_row(db, kTagNames, [&](sqlite::Statement& row) { add(row, {row.get<std::string>(2)}, true); });
  if (!tags) return core_fail(tags.error());
  auto speakers = sql::each_row(db, kSpeakerNames, [&](sqlite::Statement& row) {
    add(row, speaker_display_names(row.get<std::string>(2)), false);
  });
  if (!speakers) return core_fail(speakers.error());
  std::sort(names.words_.begin(), names.words_.end());
  return names;
}

std::vector<FacetHit> FacetNames::best(const std::vector<std::string>& lowered_words, std::size_t k) const {
  // Per matched item: how many query words matched, and the last word counted (each counts once).
  std::unordered_map<std::uint32_t, std::pair<std::size_t, std::size_t>> matched;
  for (std::size_t w = 0; w < lowered_words.size(); ++w) {
    const std::string& prefix = lowered_words[w];
    auto at = std::lower_bound(words_.begin(), words_.end(), prefix,
                               [](const Word& word, const std::string& text) { return word.text < text; });
    for (; at != words_.end() && at->text.starts_with(prefix); ++at) {
      auto [entry, fresh] = matched.try_emplace(at->item, 0, w);
      if (fresh || entry->second.second != w) {
        entry->second.first += 1;
        entry->second.second = w;
      }
    }
  }
  std::vector<std::pair<std::uint32_t, std::size_t>> found(matched.size());
  std::size_t i = 0;
  for (const auto& [item, count] : matched) found[i++] = {item, count.first};
  std::sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    const auto& a_created = items_[a.first].created_at;
    const auto& b_created = items_[b.first].created_at;
    if (a_created != b_created) return a_created > b_created;
    // The order the names were once read in, walking the live items newest first.
    if (items_[a.first].tagged != items_[b.first].tagged) return items_[a.first].tagged;
    return items_[a.first].media_id > items_[b.first].media_id;
  });
  if (found.size() > k) found.resize(k);
  std::vector<FacetHit> hits;
  hits.reserve(found.size());
  for (const auto& [item, count] : found) hits.push_back({items_[item].media_id, count});
  return hits;
}

CoreResult<std::vector<FacetHit>> FacetNameCache::search(sqlite::Database& db,
                                                         const std::vector<std::string>& lowered_words,
                                                         std::size_t k) {
  // Read before the names: a change committed in between makes the next search read again.
  auto generation = facet_generation(db);
  if (!generation) return core_fail(generation.error());
  if (!*generation) {
    auto names = FacetNames::load(db);
    if (!names) return core_fail(names.error());
    return names->best(lowered_words, k);
  }
  std::shared_ptr<const FacetNames> names;
  {
    std::lock_guard lock(mutex_);
    if (!names_ || generation_ != **generation) {
      auto loaded = FacetNames::load(db);
      if (!loaded) return core_fail(loaded.error());
      names_ = std::make_shared<const FacetNames>(std::move(*loaded));
      generation_ = **generation;
      ++builds_;
    }
    names = names_;
  }
  return names->best(lowered_words, k);
}

std::size_t FacetNameCache::builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

}  // namespace quorvane::core
