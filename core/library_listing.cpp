#include "core/library_listing.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_map>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "core/sql.hpp"

namespace quorvane::core {

namespace {

// A page reads each row's speaker names (the last live named transcript's, as
// speaker_names_by_media gives them) and its live tag ids (by name, then id, as read_tag_list
// reads them) in the same statement. For most rows each is one index seek that finds nothing:
// the names come from the partial index on live named transcripts (max(rowid) picks the last
// one's), and both that aggregate and the ordered tag list run only for an item that has such
// a row at all.
const std::string kNamesAndTags =
    ",\n  CASE WHEN EXISTS (SELECT 1 FROM transcripts n WHERE n.media_id = media_items.id AND n.deleted_at IS NULL\n"
    "     AND n.speaker_names_json IS NOT NULL) THEN\n"
    "  (SELECT names FROM (SELECT max(tr.rowid), tr.speaker_names_json AS names FROM transcripts tr\n"
    "     WHERE tr.media_id = media_items.id AND tr.deleted_at IS NULL AND tr.speaker_names_json IS NOT NULL)) END,\n"
    "  CASE WHEN EXISTS (SELECT 1 FROM media_tags l WHERE l.media_id = media_items.id) THEN\n"
    "  (SELECT group_concat(length(CAST(tag_id AS BLOB)) || ':' || tag_id, '') FROM (SELECT mt.tag_id\n"
    "     FROM media_tags mt JOIN tags t ON t.id = mt.tag_id\n"
    "     WHERE mt.media_id = media_items.id AND t.deleted_at IS NULL ORDER BY t.name COLLATE NOCASE ASC, t.id ASC)\n"
    "  ) END\n";
const std::string kListAll = "SELECT " + std::string(MEDIA_COLUMNS) +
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

// The speaker names and live tag ids of other lists, each read by one statement for the whole
// list. The listed ids travel as one JSON array, so one cached statement serves any list
// length; the list drives the join (CROSS JOIN fixes the order): left to itself the planner
// walks the whole index and probes the list, a cost that grows with the library, not the page.
// The partial index on live named transcripts answers the names without touching transcript
// text; of several, the last row wins. Tags come by name (case folded as NOCASE does), then id.
constexpr std::string_view kListedNames =
    "SELECT tr.media_id, tr.speaker_names_json\n"
    "  FROM (SELECT DISTINCT value AS id FROM json_each(?1)) AS listed\n"
    "  CROSS JOIN transcripts tr ON tr.media_id = listed.id\n"
    " WHERE tr.deleted_at IS NULL AND tr.speaker_names_json IS NOT NULL ORDER BY tr.rowid";
constexpr std::string_view kListedTags =
    "SELECT mt.media_id, mt.tag_id\n"
    "  FROM (SELECT DISTINCT value AS id FROM json_each(?1)) AS listed\n"
    "  CROSS JOIN media_tags mt ON mt.media_id = listed.id\n"
    "  CROSS JOIN tags t ON t.id = mt.tag_id\n"
    " WHERE t.deleted_at IS NULL ORDER BY t.name COLLATE NOCASE ASC, t.id ASC";
// For a list of the whole library: the tables read once each, which costs less than a seek per
// listed id once the list is long.
constexpr std::string_view kAllNames =
    "SELECT media_id, speaker_names_json FROM transcripts\n"
    " WHERE deleted_at IS NULL AND speaker_names_json IS NOT NULL ORDER BY rowid";
constexpr std::string_view kAllTags =
    "SELECT mt.media_id, mt.tag_id FROM media_tags mt JOIN tags t ON t.id = mt.tag_id\n"
    " WHERE t.deleted_at IS NULL ORDER BY t.name COLLATE NOCASE ASC, t.id ASC";

// Which ids a names-and-tags read covers.
enum class Listed { These, Everything };

// Position of each listed id; a repeated id is filled at its first position and copied on.
struct ListedIds {
  std::unordered_map<std::string_view, std::size_t> at;
  std::string json;
};

ListedIds listed_ids(const std::vector<MediaItem>& items, Listed listed) {
  ListedIds ids;
  ids.at.reserve(items.size());
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (ids.at.try_emplace(items[i].id, i).second && listed == Listed::These) list.push_back(items[i].id);
  }
  if (listed == Listed::These) ids.json = list.dump();
  return ids;
}

void copy_to_repeats(std::vector<MediaItem>& items, const ListedIds& ids, bool names, bool tags) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t first = ids.at.at(items[i].id);
    if (first == i) continue;
    if (names) items[i].speaker_names_json = items[first].speaker_names_json;
    if (tags) items[i].tag_ids = items[first].tag_ids;
  }
}

CoreStatus read_names(sqlite::Database& db, std::vector<MediaItem>& items, const ListedIds& ids, Listed listed) {
  auto on_row = [&](sqlite::Statement& row) {
    auto found = ids.at.find(row.get<std::string>(0));
    if (found != ids.at.end()) items[found->second].speaker_names_json = row.get<std::string>(1);
  };
  if (listed == Listed::Everything) return sql::each_row(db, kAllNames, on_row);
  return sql::each_row(db, kListedNames, on_row, ids.json);
}

CoreStatus read_tags(sqlite::Database& db, std::vector<MediaItem>& items, const ListedIds& ids, Listed listed) {
  // An item with no live tag keeps the list it has.
  std::unordered_map<std::size_t, std::vector<std::string>> found_tags;
  auto on_row = [&](sqlite::Statement& row) {
    auto found = ids.at.find(row.get<std::string>(0));
    if (found != ids.at.end()) found_tags[found->second].push_back(row.get<std::string>(1));
  };
  auto read = listed == Listed::Everything ? sql::each_row(db, kAllTags, on_row)
                                           : sql::each_row(db, kListedTags, on_row, ids.json);
  if (!read) return read;
  for (auto& [at, tag_ids] : found_tags) items[at].tag_ids = std::move(tag_ids);
  return {};
}

// Fills speaker names and tag ids of listed items that have none yet, on the caller's connection.
CoreStatus attach_names_and_tags(sqlite::Database& db, std::vector<MediaItem>& items, Listed listed, bool names,
                                 bool tags) {
  if (items.empty()) return {};
  const ListedIds ids = listed_ids(items, listed);
  if (names) {
    if (auto read = read_names(db, items, ids, listed); !read) return read;
  }
  if (tags) {
    if (auto read = read_tags(db, items, ids, listed); !read) return read;
  }
  copy_to_repeats(items, ids, names, tags);
  return {};
}

// The text of column `column` of the current row, in place: valid until the next step.
std::string_view text_of(sqlite::Statement& row, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row.handle(), column));
  return {text, text ? static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), column)) : 0};
}

// A page's tag list: each id as its length in bytes, a colon and the id, so that an id may
// hold any text. False when the list does not read so.
bool read_tag_list(std::string_view list, std::vector<std::string>& ids) {
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    if (colon == std::string_view::npos) return false;
    std::size_t length = 0;
    const auto [end, failed] = std::from_chars(list.data(), list.data() + colon, length);
    if (failed != std::errc{} || end != list.data() + colon || length > list.size() - colon - 1) return false;
    ids.emplace_back(list.substr(colon + 1, length));
    list.remove_prefix(colon + 1 + length);
  }
  return true;
}

// What a statement reads after the media columns, or what is attached to its rows.
enum class Extra { None, DeletedAt, NamesAndTags, AttachNamesAndTags };

// Reads the rows of one query and sets their file flags, under one hold of the read mutex;
// with AttachNamesAndTags their names and tags are read afterwards in the same hold.
// `expected` rows are made room for at once: a page's items are large records, moved on each growth.
template <class... P>
CoreResult<std::vector<MediaItem>> read_items(Store& store, const std::string& statement, Extra extra,
                                              Listed listed, std::size_t expected, const P&... params) {
  return store.read().with([&](sqlite::Database& db) -> CoreResult<std::vector<MediaItem>> {
    std::vector<MediaItem> items;
    items.reserve(expected);
    const FilePresence files(store.media_root());
    auto read = sql::each_row(
        db, statement,
        [&](sqlite::Statement& row) -> CoreStatus {
          // Read in place: an item is a large record.
          MediaItem& item = items.emplace_back();
          if (auto fields = read_media_row_into(row, item); !fields) return fields;
          if (extra == Extra::DeletedAt) item.deleted_at = row.get<std::optional<std::string>>(16);
          if (extra == Extra::NamesAndTags) {
            item.speaker_names_json = row.get<std::optional<std::string>>(16);
            if (!read_tag_list(text_of(row, 17), item.tag_ids)) {
              return core_fail(CoreError::sqlite("unreadable tag list of " + item.id));
            }
          }
          files.set_flags(item);
          return {};
        },
        params...);
    if (!read) return core_fail(read.error());
    if (extra == Extra::AttachNamesAndTags) {
      if (auto attached = attach_names_and_tags(db, items, listed, true, true); !attached) {
        return core_fail(attached.error());
      }
    }
    return items;
  });
}

}  // namespace

CoreStatus speaker_names_by_media(Store& store, std::vector<MediaItem>& items) {
  return store.read().with(
      [&](sqlite::Database& db) { return attach_names_and_tags(db, items, Listed::These, true, false); });
}

CoreStatus tag_ids_by_media(Store& store, std::vector<MediaItem>& items) {
  return store.read().with(
      [&](sqlite::Database& db) { return attach_names_and_tags(db, items, Listed::These, false, true); });
}

CoreStatus names_and_tags_by_media(Store& store, std::vector<MediaItem>& items) {
  return store.read().with(
      [&](sqlite::Database& db) { return attach_names_and_tags(db, items, Listed::These, true, true); });
}

CoreResult<std::vector<MediaItem>> list_media(Store& store) {
  return read_items(store, kListAll, Extra::AttachNamesAndTags, Listed::Everything, 0);
}

CoreResult<std::vector<MediaItem>> list_media_page(Store& store, std::int64_t limit, const PageCursor& cursor) {
  const std::int64_t effective = limit <= 0 ? 1 : std::min(limit, kMaxPageSize);
  if (cursor.before_created_at && cursor.before_id) {
    return read_items(store, kPageAfter, Extra::NamesAndTags, Listed::These, static_cast<std::size_t>(effective),
                      *cursor.before_created_at, *cursor.before_id, effective);
  }
  return read_items(store, kPageFirst, Extra::NamesAndTags, Listed::These, static_cast<std::size_t>(effective),
                    effective);
}

CoreResult<std::optional<MediaItem>> get_media_item(Store& store, std::string_view id) {
  auto items = read_items(store, kGetOne, Extra::None, Listed::These, 1, id);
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
  return read_items(store, kTrashed, Extra::DeletedAt, Listed::These, 0);
}

CoreResult<std::uint32_t> trash_count(Store& store) {
  return store.read().with([](sqlite::Database& db) -> CoreResult<std::uint32_t> {
    auto count = sql::first_value<std::int64_t>(db, "SELECT COUNT(*) FROM media_items WHERE deleted_at IS NOT NULL");
    if (!count) return core_fail(count.error());
    return static_cast<std::uint32_t>(count->value_or(0));
  });
}

}  // namespace quorvane::core
