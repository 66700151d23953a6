#include "core/tags.hpp"

#include "runtime/strict_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/sql.hpp"
#include "core/tombstone.hpp"
#include "core/utf8_text.hpp"
#include "core/uuid.hpp"

namespace quorvane::core {

namespace {

const std::string kTagColumns =
    "t.id, t.name, t.color, t.created_at, t.updated_at, (SELECT COUNT(*) FROM media_tags mt JOIN media_items m ON "
    "m.id = mt.media_id WHERE mt.tag_id = t.id AND m.deleted_at IS NULL) AS video_count";

Tag read_tag_row(sqlite::Statement& row) {
  return Tag{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2),
             row.get<std::int64_t>(5),  row.get<std::string>(3), row.get<std::string>(4)};
}


CoreStatus status_of(const CoreResult<std::int64_t>& result) {
  if (!result) return core_fail(result.error());
  return {};
}

}  // namespace

nlohmann::ordered_json tag_json(const Tag& tag) {
  nlohmann::ordered_json out;
  out["id"] = tag.id;
  out["name"] = tag.name;
  out["color"] = tag.color;
  out["videoCount"] = tag.video_count;
  out["createdAt"] = tag.created_at;
  out["updatedAt"] = tag.updated_at;
  return out;
}

CoreResult<std::string> validate_tag_name(std::string_view name) {
  std::string_view trimmed = trim_unicode_whitespace(name);
  if (trimmed.empty()) return core_fail(CoreError::invalid_tag("a tag name cannot be empty"));
  if (trimmed.size() > kTagNameMaxBytes) {
    return core_fail(CoreError::invalid_tag(
        fmt::format("tag name is {} bytes, over the {}-byte cap", trimmed.size(), kTagNameMaxBytes)));
  }
  return std::string(trimmed);
}

CoreStatus validate_tag_color(std::string_view color) {
  for (auto palette : TAG_COLORS) {
    if (color == palette) return {};
  }
  return core_fail(CoreError::invalid_tag("unknown tag color: " + strict_json::debug_quoted(color)));
}

std::string_view tag_color_for_name(std::string_view name) {
  std::uint64_t sum = 0;
  for (char c : trim_unicode_whitespace(name)) sum += static_cast<unsigned char>(c);
  return TAG_COLORS[sum % TAG_COLORS.size()];
}

CoreStatus ensure_tag_name_free(sqlite::Database& write, std::string_view trimmed_name, std::string_view exclude_id) {
  auto taken = sql::first_value<std::int64_t>(
      write, "SELECT 1 FROM tags WHERE name = ?1 COLLATE NOCASE AND deleted_at IS NULL AND id <> ?2", trimmed_name,
      exclude_id);
  if (!taken) return core_fail(taken.error());
  if (*taken) return core_fail(CoreError::invalid_tag("a tag named " + strict_json::debug_quoted(trimmed_name) + " already exists"));
  return {};
}

CoreResult<Tag> read_tag(sqlite::Database& db, std::string_view id) {
  static const std::string statement = "SELECT " + kTagColumns + " FROM tags t WHERE t.id = ?1";
  std::optional<Tag> tag;
  auto read = sql::each_row(
      db, statement, [&](sqlite::Statement& row) { if (!tag) tag = read_tag_row(row); }, id);
  if (!read) return core_fail(read.error());
  if (!tag) return core_fail(CoreError::sqlite("no row for tag " + std::string(id)));
  return std::move(*tag);
}

CoreResult<std::vector<Tag>> list_tags(Store& store) {
  static const std::string statement =
      "SELECT " + kTagColumns + " FROM tags t WHERE t.deleted_at IS NULL ORDER BY t.name COLLATE NOCASE ASC, t.id ASC";
  return store.read().with([&](sqlite::Database& db) -> CoreResult<std::vector<Tag>> {
    std::vector<Tag> tags;
    auto read = sql::each_row(db, statement, [&](sqlite::Statement& row) { tags.push_back(read_tag_row(row)); });
    if (!read) return core_fail(read.error());
    return tags;
  });
}

namespace {

CoreResult<Tag> insert_tag(sqlite::Database& db, std::string_view device_id, std::string_view name,
                           std::string_view color) {
  std::string id = new_uuid_v4();
  auto inserted = sql::execute(db,
                               "INSERT INTO tags (id, name, color, created_at, updated_at, device_id)\n"
                               "             VALUES (?1, ?2, ?3, datetime('now'), datetime('now'), ?4)",
                               id, name, color, device_id);
  if (!inserted) return core_fail(inserted.error());
  return read_tag(db, id);
}

}  // namespace

CoreResult<Tag> create_tag(Store& store, std::string_view name, std::string_view color) {
  auto trimmed = validate_tag_name(name);
  if (!trimmed) return core_fail(trimmed.error());
  if (auto valid = validate_tag_color(color); !valid) return core_fail(valid.error());
  return store.write().with([&](sqlite::Database& db) -> CoreResult<Tag> {
    if (auto free = ensure_tag_name_free(db, *trimmed, ""); !free) return core_fail(free.error());
    return insert_tag(db, store.device_id(), *trimmed, color);
  });
}

CoreResult<Tag> live_tag_named_or_created(Store& store, std::string_view name) {
  auto trimmed = validate_tag_name(name);
  if (!trimmed) return core_fail(trimmed.error());
  return store.write().with([&](sqlite::Database& db) -> CoreResult<Tag> {
    static const std::string by_name =
        "SELECT " + kTagColumns + " FROM tags t WHERE t.name = ?1 COLLATE NOCASE AND t.deleted_at IS NULL";
    std::optional<Tag> found;
    auto walked = sql::each_row(db, by_name, [&](sqlite::Statement& row) { found = read_tag_row(row); }, *trimmed);
    if (!walked) return core_fail(walked.error());
    if (found) return std::move(*found);
    return insert_tag(db, store.device_id(), *trimmed, tag_color_for_name(*trimmed));
  });
}

CoreResult<Tag> update_tag(Store& store, std::string_view id, std::string_view name, std::string_view color) {
  auto trimmed = validate_tag_name(name);
  if (!trimmed) return core_fail(trimmed.error());
  if (auto valid = validate_tag_color(color); !valid) return core_fail(valid.error());
  return store.write().with([&](sqlite::Database& db) -> CoreResult<Tag> {
    if (auto free = ensure_tag_name_free(db, *trimmed, id); !free) return core_fail(free.error());
    auto changed = sql::execute(db,
                                "UPDATE tags\n"
                                "                SET name = ?2, color = ?3, updated_at = datetime('now'), device_id = ?4\n"
                                "              WHERE id = ?1 AND deleted_at IS NULL",
                                id, *trimmed, color, store.device_id());
    if (!changed) return core_fail(changed.error());
    if (*changed == 0) return core_fail(CoreError::not_found("tag " + std::string(id)));
    return read_tag(db, id);
  });
}

CoreStatus delete_tag(Store& store, std::string_view id) {
  if (id == kSharedTagId) return core_fail(CoreError::invalid_tag("the Shared tag is managed by the app"));
  if (id == kDevtoolsTagId) return core_fail(CoreError::invalid_tag("the DevTools tag is managed by the app"));
  return store.write().with([&](sqlite::Database& db) {
    return sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus {
      auto deleted = tombstone_live_rows(tx, SyncedTable::Tags, store.device_id(), "id = ?1", id);
      if (!deleted) return core_fail(deleted.error());
      return status_of(sql::execute(tx, "DELETE FROM media_tags WHERE tag_id = ?1", id));
    });
  });
}

CoreStatus set_media_tag(Store& store, const std::vector<std::string>& media_ids, std::string_view tag_id) {
  return store.write().with([&](sqlite::Database& db) -> CoreStatus {
    auto live = sql::first_value<std::int64_t>(db, "SELECT 1 FROM tags WHERE id = ?1 AND deleted_at IS NULL", tag_id);
    if (!live) return core_fail(live.error());
    if (!*live) return core_fail(CoreError::not_found("tag " + std::string(tag_id)));
    return sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus {
      for (const auto& media_id : media_ids) {
        auto linked = sql::execute(
            tx, "INSERT OR IGNORE INTO media_tags (media_id, tag_id, created_at) VALUES (?1, ?2, datetime('now'))",
            media_id, tag_id);
        if (!linked) return core_fail(linked.error());
      }
      return {};
    });
  });
}

CoreStatus remove_tag_from_media(Store& store, std::string_view media_id, std::string_view tag_id) {
  return store.write().with([&](sqlite::Database& db) {
    return status_of(
        sql::execute(db, "DELETE FROM media_tags WHERE media_id = ?1 AND tag_id = ?2", media_id, tag_id));
  });
}

CoreResult<std::map<std::string, std::vector<std::string>>> tag_ids_for_media(
    Store& store, const std::vector<std::string>& media_ids) {
  std::map<std::string, std::vector<std::string>> by_media;
  if (media_ids.empty()) return by_media;
  // The ids travel as one JSON array, so one cached statement serves any list length. The list
  // drives the join (CROSS JOIN fixes the order), so each id is one seek of the link table's
  // key rather than one probe per tag and id.
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& id : media_ids) ids.push_back(id);
  return store.read().with([&](sqlite::Database& db) -> CoreResult<std::map<std::string, std::vector<std::string>>> {
    auto read = sql::each_row(
        db,
        "SELECT mt.media_id, mt.tag_id\n"
        "  FROM (SELECT DISTINCT value AS id FROM json_each(?1)) AS listed\n"
        "  CROSS JOIN media_tags mt ON mt.media_id = listed.id\n"
        "  CROSS JOIN tags t ON t.id = mt.tag_id\n"
        " WHERE t.deleted_at IS NULL ORDER BY t.name COLLATE NOCASE ASC, t.id ASC",
        [&](sqlite::Statement& row) { by_media[row.get<std::string>(0)].push_back(row.get<std::string>(1)); },
        ids.dump());
    if (!read) return core_fail(read.error());
    return by_media;
  });
}

}  // namespace quorvane::core
