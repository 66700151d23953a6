#include "core/names_and_tags.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <unordered_map>

#include <sqlite3.h>

#include "core/schema.hpp"
#include "core/sql.hpp"

namespace quorvane::core {

namespace {

// The partial index on live named transcripts answers the names without touching transcript
// text (asked for rowid order, the planner would walk the table and each row's text instead).
// The links come from the link table's key alone; which are live, and in what order an item
// lists them, the few tags tell: by name (case folded as NOCASE does), then id.
constexpr std::string_view kAllNames =
    "SELECT media_id, speaker_names_json, rowid FROM transcripts\n"
    " WHERE deleted_at IS NULL AND speaker_names_json IS NOT NULL";
constexpr std::string_view kLiveTags =
    "SELECT id FROM tags WHERE deleted_at IS NULL ORDER BY name COLLATE NOCASE ASC, id ASC";
constexpr std::string_view kAllLinks = "SELECT media_id, tag_id FROM media_tags";

// The text of column `column` of the current row, in place: valid until the next step.
std::string_view text_of(const sqlite::Statement& row, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row.handle(), column));
  return {text, text ? static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), column)) : 0};
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace

NamesAndTags::Text NamesAndTags::add_text(std::string_view text) {
  Text added{texts_.size(), text.size()};
  texts_.append(text);
  return added;
}

CoreResult<NamesAndTags> NamesAndTags::load(sqlite::Database& db) {
  NamesAndTags read;
  auto generation = facet_generation(db);
  if (!generation) return core_fail(generation.error());
  read.generation_ = *generation;

  auto names = sql::each_row(db, kAllNames, [&](sqlite::Statement& row) {
    const Text media_id = read.add_text(text_of(row, 0));
    const Text json = read.add_text(text_of(row, 1));
    read.names_.push_back({media_id, json, row.get<std::int64_t>(2)});
  });
  if (!names) return core_fail(names.error());

  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> rank_of;
  auto tags = sql::each_row(db, kLiveTags, [&](sqlite::Statement& row) {
    rank_of.emplace(row.get<std::string>(0), read.tag_ids_.size());
    read.tag_ids_.push_back(row.get<std::string>(0));
  });
  if (!tags) return core_fail(tags.error());
  auto links = sql::each_row(db, kAllLinks, [&](sqlite::Statement& row) {
    auto rank = rank_of.find(text_of(row, 1));
    if (rank != rank_of.end()) read.links_.push_back({read.add_text(text_of(row, 0)), rank->second});
  });
  if (!links) return core_fail(links.error());

  // The index scans give the rows by item already; only a run of one item's links is ordered.
  const auto by_item = [&](const auto& a, const auto& b) { return read.view(a.media_id) < read.view(b.media_id); };
  if (!std::is_sorted(read.names_.begin(), read.names_.end(), by_item)) {
    std::sort(read.names_.begin(), read.names_.end(), by_item);
  }
  if (!std::is_sorted(read.links_.begin(), read.links_.end(), by_item)) {
    std::sort(read.links_.begin(), read.links_.end(), by_item);
  }
  for (auto run = read.links_.begin(); run != read.links_.end();) {
    auto end = std::next(run);
    while (end != read.links_.end() && read.view(end->media_id) == read.view(run->media_id)) ++end;
    std::sort(run, end, [](const Link& a, const Link& b) { return a.rank < b.rank; });
    run = end;
  }
  return read;
}

void NamesAndTags::fill(std::vector<MediaItem>& items) const {
  for (auto& item : items) {
    const std::string_view id = item.id;
    auto named = std::equal_range(names_.begin(), names_.end(), id, Order{this});
    if (named.first != named.second) {
      auto last = std::max_element(named.first, named.second,
                                   [](const Named& a, const Named& b) { return a.rowid < b.rowid; });
      item.speaker_names_json = std::string(view(last->names));
    }
    auto linked = std::equal_range(links_.begin(), links_.end(), id, Order{this});
    if (linked.first == linked.second) continue;
    item.tag_ids.clear();
    for (auto link = linked.first; link != linked.second; ++link) item.tag_ids.push_back(tag_ids_[link->rank]);
  }
}

std::shared_ptr<const NamesAndTags> NamesAndTagsCache::at(std::int64_t generation) const {
  std::lock_guard lock(mutex_);
  if (read_ && read_->generation() == generation) return read_;
  return nullptr;
}

void NamesAndTagsCache::keep(std::shared_ptr<const NamesAndTags> read) {
  if (!read || !read->generation()) return;
  std::lock_guard lock(mutex_);
  read_ = std::move(read);
  ++builds_;
}

std::size_t NamesAndTagsCache::builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

}  // namespace quorvane::core
