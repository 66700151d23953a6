#include "core/share_rows.hpp"

#include "core/sql.hpp"

namespace quorvane::core {

CoreResult<std::optional<ShareRow>> read_share_row(Store& store, std::string_view id) {
  return store.read().with([&](sqlite::Database& db) -> CoreResult<std::optional<ShareRow>> {
    std::optional<ShareRow> found;
    auto walked = sql::each_row(
        db,
        "SELECT id, sha256, rel_path, r2_key, r2_state, share_expires_at, share_ttl_days, share_manifest_at "
        "FROM media_items WHERE id = ?1 AND deleted_at IS NULL",
        [&](sqlite::Statement& row) {
          found = ShareRow{row.get<std::string>(0),
                           row.get<std::string>(1),
                           row.get<std::string>(2),
                           row.get<std::optional<std::string>>(3),
                           row.get<std::string>(4),
                           row.get<std::optional<std::string>>(5),
                           row.get<std::optional<std::int64_t>>(6),
                           row.get<std::optional<std::string>>(7)};
        },
        id);
    if (!walked) return core_fail(walked.error());
    return found;
  });
}

CoreResult<std::optional<std::string>> read_share_expires_at(sqlite::Database& db, std::string_view id) {
  auto value = sql::first_value<std::optional<std::string>>(db, "SELECT share_expires_at FROM media_items WHERE id = ?1", id);
  if (!value) return core_fail(value.error());
  return value->value_or(std::nullopt);
}

CoreResult<bool> claim_interrupted_upload(Store& store, std::string_view id) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<bool> {
    auto changed = sql::execute(db, "UPDATE media_items SET r2_state = 'uploading' WHERE id = ?1 AND r2_state = 'interrupted'", id);
    if (!changed) return core_fail(changed.error());
    return *changed > 0;
  });
}

CoreResult<std::vector<std::string>> live_interrupted_uploads(Store& store) {
  return store.read().with([](sqlite::Database& db) -> CoreResult<std::vector<std::string>> {
    std::vector<std::string> ids;
    auto walked = sql::each_row(db,
                                "SELECT id FROM media_items WHERE r2_state = 'interrupted' AND deleted_at IS NULL "
                                "ORDER BY created_at, id",
                                [&](sqlite::Statement& row) { ids.push_back(row.get<std::string>(0)); });
    if (!walked) return core_fail(walked.error());
    return ids;
  });
}

}  // namespace quorvane::core
