/*
 * Moves media items in and out of the trash and removes their rows for good, logging each change
 * for sync in the same transaction as the write. Trashing and restoring share one helper and
 * differ only in the UPDATE they pass. Permanent deletion goes in three steps: read the file
 * paths, delete the rows, then ask the database which of those files are still in use. No file is
 * touched here; the caller gets the paths and acts on them.
 */
#include "core/media_lifecycle.hpp"

#include <array>

#include <fmt/format.h>

#include "core/schema.hpp"
#include "core/sql.hpp"

namespace quorvane::core {

namespace {

// The update must take the id as ?1 and the device id as ?2, and carry the required state in its
// WHERE clause. Zero changed rows then means either no such item or one in the wrong state, and
// both give not found. Trashing an item twice, for example, changes 0 rows the second time.
CoreStatus change_deleted_at(Store& store, std::string_view id, std::string_view update, std::string_view missing) {
  return store.write().with([&](sqlite::Database& db) {
    return sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus {
      auto changed = sql::execute(tx, update, id, store.device_id());
      if (!changed) return core_fail(changed.error());
      if (*changed == 0) return core_fail(CoreError::not_found(fmt::format("{} {} not found", missing, id)));
      // Both directions log an upsert, since the row itself remains and only its columns change.
      return enqueue_media_item_sync(tx, id, "upsert");
    });
  });
}

}  // namespace

// The IS NULL test keeps the first deletion time: a second call cannot overwrite it.
CoreStatus trash_media_item(Store& store, std::string_view id) {
  return change_deleted_at(store, id,
                           "UPDATE media_items SET deleted_at = datetime('now'), updated_at = datetime('now'), "
                           "device_id = ?2 WHERE id = ?1 AND deleted_at IS NULL",
                           "media item");
}

CoreStatus restore_media_item(Store& store, std::string_view id) {
  return change_deleted_at(store, id,
                           "UPDATE media_items SET deleted_at = NULL, updated_at = datetime('now'), device_id = ?2 "
                           "WHERE id = ?1 AND deleted_at IS NOT NULL",
                           "trashed media item");
}

CoreResult<DeletedMediaFiles> delete_media_rows(Store& store, std::string_view id) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<DeletedMediaFiles> {
    DeletedMediaFiles files;
    bool found = false;
    // The paths have to be read before the deletes, as they exist nowhere else once the rows are
    // gone.
    auto read = sql::each_row(
        db, "SELECT rel_path, sha256, thumb_path FROM media_items WHERE id = ?1",
        [&](sqlite::Statement& row) {
          found = true;
          files.rel_path = row.get<std::string>(0);
          files.sha256 = row.get<std::string>(1);
          files.thumb_path = row.get<std::optional<std::string>>(2);
        },
        id);
    if (!read) return core_fail(read.error());
    if (!found) return core_fail(CoreError::not_found(fmt::format("media item {} not found", id)));
    auto logs = sql::each_row(
        db, "SELECT rel_path FROM devtools_captures WHERE media_id = ?1",
        [&](sqlite::Statement& row) { files.orphaned_devtools_logs.push_back(row.get<std::string>(0)); }, id);
    if (!logs) return core_fail(logs.error());

    // Notes, tag links and DevTools rows too: no foreign key would remove them with the item.
    static constexpr std::array<std::string_view, 12> kDeletes{
        "DELETE FROM transcripts WHERE media_id = ?1",     "DELETE FROM transcript_jobs WHERE media_id = ?1",
        "DELETE FROM scene_marks WHERE media_id = ?1",     "DELETE FROM diarization_turns WHERE media_id = ?1",
        "DELETE FROM media_chunks WHERE media_id = ?1",    "DELETE FROM media_fts WHERE media_id = ?1",
        "DELETE FROM media_edits WHERE media_id = ?1",     "DELETE FROM media_annotations WHERE media_id = ?1",
        "DELETE FROM recording_notes WHERE media_id = ?1", "DELETE FROM media_tags WHERE media_id = ?1",
        "DELETE FROM devtools_captures WHERE media_id = ?1", "DELETE FROM media_items WHERE id = ?1",
    };
    auto deleted = sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus {
      // The item's own row goes last, after everything that refers to it. An error from one
      // statement ends the transaction, so no half-deleted item is left.
      for (auto statement : kDeletes) {
        if (auto done = sql::execute(tx, statement, id); !done) return core_fail(done.error());
      }
      return enqueue_media_item_sync(tx, id, "delete");
    });
    if (!deleted) return core_fail(deleted.error());
    // A browser log stays while another capture still names it; in doubt it stays too.
    std::erase_if(files.orphaned_devtools_logs, [&](const std::string& log) {
      // Runs after the deletes, so the item's own captures no longer count and a hit belongs to
      // another item. Erasing an entry here means the log file is kept.
      auto named = sql::first_value<std::int64_t>(db, "SELECT EXISTS(SELECT 1 FROM devtools_captures WHERE rel_path = ?1)", log);
      return !named || (*named && **named != 0);
    });

    // The item's own row is already gone, so a match is another item. Trashed rows count too,
    // because they can still be restored.
    auto shared = sql::first_value<std::int64_t>(db, "SELECT EXISTS(SELECT 1 FROM media_items WHERE sha256 = ?1)",
                                                 files.sha256);
    // When in doubt, keep the files another item may still show.
    files.content_still_used = !shared || (*shared && **shared != 0);
    return files;
  });
}

}  // namespace quorvane::core
