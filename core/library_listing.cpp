#include "core/library_listing.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/file_presence_cache.hpp"
#include "core/names_and_tags.hpp"
#include "core/schema.hpp"
#include "core/sql.hpp"

namespace quorvane::core {

namespace {

// The generation of the names and tags, read with a listing's rows in their snapshot; a
// subquery that refers to no row runs once per statement.
const std::string kGenerationColumn = ", (" + std::string(kFacetGenerationQuery) + ")";
const std::string kListAll = "SELECT " + std::string(MEDIA_COLUMNS) + std::string(kGenerationColumn) +
                             " FROM media_items WHERE deleted_at IS NULL ORDER BY created_at DESC, id DESC";
const std::string kPageFirst = "SELECT " + std::string(MEDIA_COLUMNS) + std::string(kGenerationColumn) +
                               " FROM media_items WHERE deleted_at IS NULL ORDER BY created_at DESC, id DESC LIMIT ?1";
const std::string kPageAfter = "SELECT " + std::string(MEDIA_COLUMNS) + std::string(kGenerationColumn) +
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

// Position of each listed id; a repeated id is filled at its first position and copied on.
struct ListedIds {
  std::unordered_map<std::string_view, std::size_t> at;
  std::string json;
};

ListedIds listed_ids(const std::vector<MediaItem>& items) {
  ListedIds ids;
  ids.at.reserve(items.size());
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (ids.at.try_emplace(items[i].id, i).second) list.push_back(items[i].id);
  }
  ids.json = list.dump();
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

CoreStatus read_names(sqlite::Database& db, std::vector<MediaItem>& items, const ListedIds& ids) {
  return sql::each_row(
      db, kListedNames,
      [&](sqlite::Statement& row) {
        auto found = ids.at.find(row.get<std::string>(0));
        if (found != ids.at.end()) items[found->second].speaker_names_json = row.get<std::string>(1);
      },
      ids.json);
}

CoreStatus read_tags(sqlite::Database& db, std::vector<MediaItem>& items, const ListedIds& ids) {
  // An item with no live tag keeps the list it has.
  std::unordered_map<std::size_t, std::vector<std::string>> found_tags;
  auto read = sql::each_row(
      db, kListedTags,
      [&](sqlite::Statement& row) {
        auto found = ids.at.find(row.get<std::string>(0));
        if (found != ids.at.end()) found_tags[found->second].push_back(row.get<std::string>(1));
      },
      ids.json);
  if (!read) return read;
  for (auto& [at, tag_ids] : found_tags) items[at].tag_ids = std::move(tag_ids);
  return {};
}

// Fills speaker names and tag ids of listed items that have none yet, on the caller's connection.
CoreStatus attach_names_and_tags(sqlite::Database& db, std::vector<MediaItem>& items, bool names, bool tags) {
  if (items.empty()) return {};
  const ListedIds ids = listed_ids(items);
  if (names) {
    if (auto read = read_names(db, items, ids); !read) return read;
  }
  if (tags) {
    if (auto read = read_tags(db, items, ids); !read) return read;
  }
  copy_to_repeats(items, ids, names, tags);
  return {};
}

// What a statement reads after the media columns.
enum class Extra { None, DeletedAt, Generation };

// Reads the rows of one query on the caller's connection and sets their file flags; with
// Generation, the generation read with them goes to `generation`. `expected` rows are made
// room for at once: a page's items are large records, moved on each growth.
template <class... P>
CoreResult<std::vector<MediaItem>> read_rows(sqlite::Database& db, FilePresenceCache& files,
                                             const std::string& statement, Extra extra, std::size_t expected,
                                             std::optional<std::int64_t>& generation, const P&... params) {
  std::vector<MediaItem> items;
  items.reserve(expected);
  auto read = sql::each_row(
      db, statement,
      [&](sqlite::Statement& row) -> CoreStatus {
        // Read in place: an item is a large record.
        MediaItem& item = items.emplace_back();
        if (auto fields = read_media_row_into(row, item); !fields) return fields;
        if (extra == Extra::DeletedAt) item.deleted_at = row.get<std::optional<std::string>>(16);
        if (extra == Extra::Generation) generation = row.get<std::optional<std::int64_t>>(16);
        return {};
      },
      params...);
  if (!read) return core_fail(read.error());
  files.set_flags(items);
  return items;
}

// The same under one hold of the read mutex.
template <class... P>
CoreResult<std::vector<MediaItem>> read_items(Store& store, const std::string& statement, Extra extra,
                                              std::size_t expected, const P&... params) {
  return store.read().with([&](sqlite::Database& db) {
    std::optional<std::int64_t> unused;
    return read_rows(db, store.file_presence(), statement, extra, expected, unused, params...);
  });
}

// The rows of a listing with their speaker names and tag ids. When the names and tags held in
// memory are those of the rows' snapshot, they are taken from there; otherwise they are read
// again, and the rows with them in one read transaction, so both tell of the same moment.
template <class... P>
CoreResult<std::vector<MediaItem>> read_named_items(Store& store, const std::string& statement, std::size_t expected,
                                                    const P&... params) {
  return store.read().with([&](sqlite::Database& db) -> CoreResult<std::vector<MediaItem>> {
    std::optional<std::int64_t> generation;
    auto items = read_rows(db, store.file_presence(), statement, Extra::Generation, expected, generation, params...);
    if (!items || items->empty()) return items;
    if (generation) {
      if (auto known = store.names_and_tags().at(*generation)) {
        known->fill(*items);
        return items;
      }
    }
    std::shared_ptr<const NamesAndTags> fresh;
    auto again = sqlite::transaction(
        db,
        [&](sqlite::Database& tx) -> CoreStatus {
          auto loaded = NamesAndTags::load(tx);
          if (!loaded) return core_fail(loaded.error());
          fresh = std::make_shared<const NamesAndTags>(std::move(*loaded));
          items = read_rows(tx, store.file_presence(), statement, Extra::Generation, expected, generation, params...);
          if (!items) return core_fail(items.error());
          return {};
        },
        sqlite::Begin::Deferred);
    if (!again) return core_fail(again.error());
    fresh->fill(*items);
    store.names_and_tags().keep(std::move(fresh));
    return items;
  });
}

}  // namespace

CoreStatus speaker_names_by_media(Store& store, std::vector<MediaItem>& items) {
  return store.read().with([&](sqlite::Database& db) { return attach_names_and_tags(db, items, true, false); });
}

CoreStatus tag_ids_by_media(Store& store, std::vector<MediaItem>& items) {
  return store.read().with([&](sqlite::Database& db) { return attach_names_and_tags(db, items, false, true); });
}

CoreStatus names_and_tags_by_media(Store& store, std::vector<MediaItem>& items) {
  return store.read().with([&](sqlite::Database& db) { return attach_names_and_tags(db, items, true, true); });
}

CoreStatus names_and_tags_on(sqlite::Database& db, const NamesAndTagsCache& held, std::vector<MediaItem>& items) {
  if (items.empty()) return {};
  auto generation = facet_generation(db);
  if (!generation) return core_fail(generation.error());
  if (*generation) {
    if (auto known = held.at(**generation)) {
      known->fill(items);
      return {};
    }
  }
  return attach_names_and_tags(db, items, true, true);
}

CoreResult<std::vector<MediaItem>> list_media(Store& store) { return read_named_items(store, kListAll, 0); }

CoreResult<std::vector<MediaItem>> list_media_page(Store& store, std::int64_t limit, const PageCursor& cursor) {
  const std::int64_t effective = limit <= 0 ? 1 : std::min(limit, kMaxPageSize);
  const auto expected = static_cast<std::size_t>(effective);
  if (cursor.before_created_at && cursor.before_id) {
    return read_named_items(store, kPageAfter, expected, *cursor.before_created_at, *cursor.before_id, effective);
  }
  return read_named_items(store, kPageFirst, expected, effective);
}

CoreResult<std::optional<MediaItem>> get_media_item(Store& store, std::string_view id) {
  auto items = read_items(store, kGetOne, Extra::None, 1, id);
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
  return read_items(store, kTrashed, Extra::DeletedAt, 0);
}

CoreResult<std::uint32_t> trash_count(Store& store) {
  return store.read().with([](sqlite::Database& db) -> CoreResult<std::uint32_t> {
    auto count = sql::first_value<std::int64_t>(db, "SELECT COUNT(*) FROM media_items WHERE deleted_at IS NOT NULL");
    if (!count) return core_fail(count.error());
    return static_cast<std::uint32_t>(count->value_or(0));
  });
}

}  // namespace quorvane::core
