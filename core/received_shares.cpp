#include "core/received_shares.hpp"

#include "core/media_naming.hpp"
#include "core/media_rows.hpp"
#include "core/schema.hpp"
#include "core/search_index.hpp"
#include "core/sql.hpp"

namespace quorvane::core {

CoreResult<ReceivedShareEntry> insert_received_share(Store& store, const NewReceivedShare& share) {
  const auto& root = store.media_root();
  return store.write().with([&](sqlite::Database& db) -> CoreResult<ReceivedShareEntry> {
    auto existing = live_item_with_sha256(db, root, share.sha256);
    if (!existing) return core_fail(existing.error());
    if (*existing) return ReceivedShareEntry{std::move(**existing), false};

    std::string id = new_media_id();
    std::string rel_path = share.extension.empty() ? share.sha256 : share.sha256 + "." + share.extension;
    MediaKind kind = mime_for_path(share.extension);
    auto inserted = sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus {
      auto done = sql::execute(
          tx,
          "INSERT INTO media_items (id, sha256, rel_path, kind, mime, size_bytes, duration_ms, title, source, "
          "sharer_name, shared_from_url, r2_state, created_at, updated_at, device_id) VALUES (?1, ?2, ?3, ?4, ?5, 0, "
          "?6, ?7, 'shared', ?8, ?9, 'remote-only', datetime('now'), datetime('now'), ?10)",
          id, share.sha256, rel_path, kind.kind, kind.mime, share.duration_ms, share.title, share.sharer_name,
          share.url, store.device_id());
      if (!done) return core_fail(done.error());
      return enqueue_media_item_sync(tx, id, "upsert");
    });
    if (!inserted) return core_fail(inserted.error());
    if (auto indexed = reindex_fts_row(db, id, share.title, std::nullopt); !indexed) return core_fail(indexed.error());
    auto item = media_item_by_id(db, root, id);
    if (!item) return core_fail(item.error());
    return ReceivedShareEntry{std::move(*item), true};
  });
}

CoreResult<std::optional<std::optional<std::string>>> read_shared_from_url(Store& store, std::string_view id) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<std::optional<std::optional<std::string>>> {
    auto link = sql::first_value<std::optional<std::string>>(
        db, "SELECT shared_from_url FROM media_items WHERE id = ?1 AND deleted_at IS NULL", id);
    if (!link) return core_fail(link.error());
    return *link;
  });
}

CoreResult<std::optional<SharedBytesRow>> read_shared_bytes_row(Store& store, std::string_view id) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<std::optional<SharedBytesRow>> {
    std::optional<SharedBytesRow> found;
    auto walked = sql::each_row(
        db, "SELECT sha256, rel_path, kind, shared_from_url FROM media_items WHERE id = ?1 AND deleted_at IS NULL",
        [&](sqlite::Statement& row) {
          found = SharedBytesRow{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2),
                                 row.get<std::optional<std::string>>(3)};
        },
        id);
    if (!walked) return core_fail(walked.error());
    return found;
  });
}

CoreStatus record_fetched_bytes(Store& store, std::string_view id, std::string_view rel_path, std::int64_t size,
                                const std::optional<std::string>& thumb_path) {
  return store.write().with([&](sqlite::Database& db) -> CoreStatus {
    return sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus {
      auto done = sql::execute(tx,
                               "UPDATE media_items SET r2_state = CASE WHEN r2_state = 'remote-only' THEN 'local' "
                               "ELSE r2_state END, rel_path = ?5, size_bytes = ?2, thumb_path = COALESCE(?3, "
                               "thumb_path), updated_at = datetime('now'), device_id = ?4 WHERE id = ?1",
                               id, size, thumb_path, store.device_id(), rel_path);
      if (!done) return core_fail(done.error());
      return enqueue_media_item_sync(tx, id, "upsert");
    });
  });
}

CoreResult<std::optional<OffloadRow>> read_offload_row(Store& store, std::string_view id) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<std::optional<OffloadRow>> {
    std::optional<OffloadRow> found;
    auto walked = sql::each_row(
        db, "SELECT source, r2_state, r2_key, share_expires_at, rel_path, deleted_at FROM media_items WHERE id = ?1",
        [&](sqlite::Statement& row) {
          found = OffloadRow{row.get<std::optional<std::string>>(0), row.get<std::string>(1),
                             row.get<std::optional<std::string>>(2), row.get<std::optional<std::string>>(3),
                             row.get<std::string>(4), row.get<std::optional<std::string>>(5)};
        },
        id);
    if (!walked) return core_fail(walked.error());
    return found;
  });
}

CoreResult<bool> commit_offload(Store& store, std::string_view id, std::string_view key, std::string_view stream_url) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<bool> {
    bool changed = false;
    auto committed = sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus {
      auto done = sql::execute(tx,
                               "UPDATE media_items SET shared_from_url = ?3, rel_path = '', updated_at = "
                               "datetime('now'), device_id = ?4 WHERE id = ?1 AND deleted_at IS NULL AND "
                               "COALESCE(source, '') <> 'shared' AND r2_state = 'synced' AND share_expires_at IS NULL "
                               "AND r2_key = ?2",
                               id, key, stream_url, store.device_id());
      if (!done) return core_fail(done.error());
      changed = *done > 0;
      // Nothing to tell other devices when nothing changed.
      if (!changed) return {};
      return enqueue_media_item_sync(tx, id, "upsert");
    });
    if (!committed) return core_fail(committed.error());
    return changed;
  });
}

}  // namespace quorvane::core
