#include "core/library_listing.hpp"

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/sql.hpp"
#include "core/tags.hpp"

namespace quorvane::core {

namespace {

// The listings read each row's speaker names (the last live named transcript's, as
// speaker_names_by_media gives them) and its live tag ids (by name, then id, as a JSON array)
// in the same statement: a few index seeks per row, where two more statements over the page's
// ids cost more than the rows themselves.
const std::string kNamesAndTags =
    ",\n  (SELECT tr.speaker_names_json FROM transcripts tr WHERE tr.media_id = media_items.id\n"
    "     AND tr.deleted_at IS NULL AND tr.speaker_names_json IS NOT NULL ORDER BY tr.rowid DESC LIMIT 1),\n"
    "  (SELECT json_group_array(tag_id) FROM (SELECT mt.tag_id FROM media_tags mt JOIN tags t ON t.id = mt.tag_id\n"
    "     WHERE mt.media_id = media_items.id AND t.deleted_at IS NULL ORDER BY t.name COLLATE NOCASE ASC, t.id ASC)\n"
    "   HAVING count(*) > 0)\n";
const std::string kListAll = "SELECT " + std::string(MEDIA_COLUMNS) + kNamesAndTags +
                             " FROM media_items WHERE deleted_at IS NULL ORDER BY created_at DESC, id DESC";
const std::string kPageFirst = "SELECT " + std::string(MEDIA_COLUMNS) + kNamesAndTags +
                               " FROM media_items WHERE deleted_at IS NULL ORDER BY created_at DESC, id DESC LIMIT ?1";
const std::string kPageAfter = "SELECT " + std::string(MEDIA_COLUMNS) + kNamesAndTags +
                               " FROM media_items WHERE deleted_at IS NULL AND (created_at, id) < (?1, ?2) ORDER BY "
                               "created_at DESC, id DESC LIMIT ?3";
const std::string kGetOne =
    "SELECT " + std::string(MEDIA_COLUMNS) + " FROM media_items WHERE id = ?1 AND deleted_at IS NULL";
const std::string kTrashed = "SELECT " + std::string(MEDIA_COLUMNS) +
                             ", deleted_at FROM media_items WHERE deleted_at IS NOT NULL ORDER BY deleted_at DESC, id "
                             "DESC";

// What a statement reads after the media columns.
enum class Extra { None, DeletedAt, NamesAndTags };

// Reads the rows of one query and sets their file flags, under one hold of the read mutex.
template <class... P>
CoreResult<std::vector<MediaItem>> read_items(Store& store, const std::string& statement, Extra extra,
                                              const P&... params) {
  return store.read().with([&](sqlite::Database& db) -> CoreResult<std::vector<MediaItem>> {
    std::vector<MediaItem> items;
    auto read = sql::each_row(
        db, statement,
        [&](sqlite::Statement& row) -> CoreStatus {
          auto item = read_media_row(row);
          if (!item) return core_fail(item.error());
          if (extra == Extra::DeletedAt) item->deleted_at = row.get<std::optional<std::string>>(16);
          if (extra == Extra::NamesAndTags) {
            item->speaker_names_json = row.get<std::optional<std::string>>(16);
            if (auto tags = row.get<std::optional<std::string>>(17)) {
              auto ids = nlohmann::json::parse(*tags, nullptr, false);
              if (!ids.is_array()) return core_fail(CoreError::sqlite("unreadable tag list of " + item->id));
              for (const auto& id : ids) {
                if (id.is_string()) item->tag_ids.push_back(id.get<std::string>());
              }
            }
          }
          set_file_presence_flags(store.media_root(), *item);
          items.push_back(std::move(*item));
          return {};
        },
        params...);
    if (!read) return core_fail(read.error());
    return items;
  });
}

}  // namespace

CoreStatus speaker_names_by_media(Store& store, std::vector<MediaItem>& items) {
  if (items.empty()) return {};
  // The listed ids travel as one JSON array, so one cached statement serves any list length;
  // the partial index on live named transcripts answers it without touching transcript text.
  // The list drives the join (CROSS JOIN fixes the order): left to itself the planner walks
  // the whole index and probes the list, a cost that grows with the library, not the page.
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& item : items) ids.push_back(item.id);
  std::unordered_map<std::string, std::string> names;
  auto read = store.read().with([&](sqlite::Database& db) {
    return sql::each_row(db,
                         "SELECT tr.media_id, tr.speaker_names_json\n"
                         "  FROM (SELECT DISTINCT value AS id FROM json_each(?1)) AS listed\n"
                         "  CROSS JOIN transcripts tr ON tr.media_id = listed.id\n"
                         " WHERE tr.deleted_at IS NULL AND tr.speaker_names_json IS NOT NULL ORDER BY tr.rowid",
                         [&](sqlite::Statement& row) { names[row.get<std::string>(0)] = row.get<std::string>(1); },
                         ids.dump());
  });
  if (!read) return read;
  for (auto& item : items) {
    if (auto found = names.find(item.id); found != names.end()) item.speaker_names_json = found->second;
  }
  return {};
}

CoreStatus tag_ids_by_media(Store& store, std::vector<MediaItem>& items) {
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const auto& item : items) ids.push_back(item.id);
  auto tags = tag_ids_for_media(store, ids);
  if (!tags) return core_fail(tags.error());
  for (auto& item : items) {
    if (auto found = tags->find(item.id); found != tags->end()) item.tag_ids = std::move(found->second);
  }
  return {};
}

CoreResult<std::vector<MediaItem>> list_media(Store& store) { return read_items(store, kListAll, Extra::NamesAndTags); }

CoreResult<std::vector<MediaItem>> list_media_page(Store& store, std::int64_t limit, const PageCursor& cursor) {
  const std::int64_t effective = limit <= 0 ? 1 : std::min(limit, kMaxPageSize);
  if (cursor.before_created_at && cursor.before_id) {
    return read_items(store, kPageAfter, Extra::NamesAndTags, *cursor.before_created_at, *cursor.before_id, effective);
  }
  return read_items(store, kPageFirst, Extra::NamesAndTags, effective);
}

CoreResult<std::optional<MediaItem>> get_media_item(Store& store, std::string_view id) {
  auto items = read_items(store, kGetOne, Extra::None, id);
  if (!items) return core_fail(items.error());
  if (items->empty()) return std::optional<MediaItem>{};
  items->resize(1);
  if (auto tagged = tag_ids_by_media(store, *items); !tagged) return core_fail(tagged.error());
  return std::optional<MediaItem>(std::move(items->front()));
}

CoreResult<std::int64_t> media_count(Store& store) {
  return store.read().with([](sqlite::Database& db) -> CoreResult<std::int64_t> {
    auto count = sql::first_value<std::int64_t>(db, "SELECT value FROM library_counters WHERE name = 'live_items'");
    if (!count) return core_fail(count.error());
    return count->value_or(0);
  });
}

CoreResult<std::vector<MediaItem>> list_trashed_media(Store& store) {
  return read_items(store, kTrashed, Extra::DeletedAt);
}

CoreResult<std::uint32_t> trash_count(Store& store) {
  return store.read().with([](sqlite::Database& db) -> CoreResult<std::uint32_t> {
    auto count = sql::first_value<std::int64_t>(db, "SELECT COUNT(*) FROM media_items WHERE deleted_at IS NOT NULL");
    if (!count) return core_fail(count.error());
    return static_cast<std::uint32_t>(count->value_or(0));
  });
}

}  // namespace quorvane::core
