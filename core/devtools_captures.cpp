#include "core/devtools_captures.hpp"

#include "core/sql.hpp"
#include "core/tags.hpp"
#include "core/uuid.hpp"

namespace quorvane::core {

CoreStatus upsert_devtools_capture(Store& store, std::string_view media_id, std::string_view rel_path,
                                   std::optional<std::string_view> browser_bundle_id,
                                   std::optional<std::string_view> window_title, std::string_view counts_json) {
  return store.write().with([&](sqlite::Database& db) -> CoreStatus {
    return sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus {
      auto retired = sql::execute(tx,
                                  "UPDATE devtools_captures SET deleted_at = datetime('now'), "
                                  "updated_at = datetime('now'), device_id = ?2 "
                                  "WHERE media_id = ?1 AND deleted_at IS NULL",
                                  media_id, store.device_id());
      if (!retired) return core_fail(retired.error());
      auto inserted = sql::execute(tx,
                                   "INSERT INTO devtools_captures (id, media_id, rel_path, browser_bundle_id, "
                                   "window_title, counts_json, created_at, updated_at, device_id) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'), datetime('now'), ?7)",
                                   new_uuid_v4(), media_id, rel_path, browser_bundle_id, window_title, counts_json,
                                   store.device_id());
      if (!inserted) return core_fail(inserted.error());
      auto tagged = sql::execute(tx,
                                 "INSERT OR IGNORE INTO media_tags (media_id, tag_id, created_at)\n"
                                 "SELECT ?1, id, datetime('now') FROM tags\n"
                                 "WHERE id = ?2 AND deleted_at IS NULL",
                                 media_id, kDevtoolsTagId);
      if (!tagged) return core_fail(tagged.error());
      return {};
    });
  });
}

CoreResult<std::optional<DevtoolsCapture>> get_devtools_capture(Store& store, std::string_view media_id) {
  return store.read().with([&](sqlite::Database& db) -> CoreResult<std::optional<DevtoolsCapture>> {
    std::optional<DevtoolsCapture> found;
    auto walked = sql::each_row(
        db,
        "SELECT rel_path, browser_bundle_id, window_title, counts_json FROM devtools_captures "
        "WHERE media_id = ?1 AND deleted_at IS NULL ORDER BY created_at DESC, id DESC LIMIT 1",
        [&](sqlite::Statement& row) {
          found = DevtoolsCapture{row.get<std::string>(0), row.get<std::optional<std::string>>(1),
                                  row.get<std::optional<std::string>>(2), row.get<std::optional<std::string>>(3)};
        },
        media_id);
    if (!walked) return core_fail(walked.error());
    return found;
  });
}

CoreResult<std::vector<std::string>> devtools_present_media_ids(Store& store) {
  return store.read().with([&](sqlite::Database& db) -> CoreResult<std::vector<std::string>> {
    std::vector<std::string> ids;
    auto walked = sql::each_row(db, "SELECT media_id FROM devtools_captures WHERE deleted_at IS NULL",
                                [&](sqlite::Statement& row) { ids.push_back(row.get<std::string>(0)); });
    if (!walked) return core_fail(walked.error());
    return ids;
  });
}

}  // namespace quorvane::core
