/*
 * Reads and writes media_items rows on a connection the caller supplies. The two lookups share one
 * helper that runs a query, reads the first row and adds the flags that depend on the disk; they
 * differ in how they treat a missing row. The two writers each follow their statement with a
 * change-log upsert, and neither opens a transaction, so a caller that needs row and log entry to
 * stand or fall together must have one open.
 */
#include "core/media_rows.hpp"

#include <fmt/format.h>

#include "core/schema.hpp"
#include "core/sql.hpp"
#include "core/transcripts.hpp"
#include "runtime/mime.hpp"

namespace quorvane::core {

namespace fs = std::filesystem;

namespace {

// Keeps "no row" apart from failure: an empty optional is a normal answer, an error means the
// database or the row could not be read. The query must select MEDIA_COLUMNS, as read_media_row
// reads the result, and take exactly one parameter.
CoreResult<std::optional<MediaItem>> one_item(sqlite::Database& db, const fs::path& media_root, std::string_view sql,
                                              std::string_view param) {
  auto statement = db.cached(sql);
  if (!statement) return sql::db_fail(statement.error());
  if (auto bound = sql::bind_all(**statement, param); !bound) return core_fail(bound.error());
  auto stepped = (*statement)->step();
  if (!stepped) return sql::db_fail(stepped.error());
  if (*stepped != sqlite::Step::Row) return std::optional<MediaItem>{};
  auto item = read_media_row(**statement);
  if (!item) return core_fail(item.error());
  set_file_presence_flags(media_root, *item);
  return std::optional<MediaItem>(std::move(*item));
}

}  // namespace

MediaKind mime_for_path(std::string_view lowered_ext) {
  const auto* row = mime::find(lowered_ext);
  // An extension the table knows but gives no import kind is treated like an unknown one, so it
  // gets the general type and not the one in its table row.
  if (row == nullptr || row->import_kind.empty()) return {"file", mime::kOctetStream};
  return {row->import_kind, row->type};
}

CoreResult<std::optional<MediaItem>> live_item_with_sha256(sqlite::Database& db, const fs::path& media_root,
                                                           std::string_view sha256) {
  // Built once on first use and kept, since the column list does not change while the program
  // runs.
  static const std::string query =
      fmt::format("SELECT {} FROM media_items WHERE sha256 = ?1 AND deleted_at IS NULL", MEDIA_COLUMNS);
  return one_item(db, media_root, query, sha256);
}

CoreResult<MediaItem> media_item_by_id(sqlite::Database& db, const fs::path& media_root, std::string_view id) {
  static const std::string query = fmt::format("SELECT {} FROM media_items WHERE id = ?1", MEDIA_COLUMNS);
  auto item = one_item(db, media_root, query, id);
  if (!item) return core_fail(item.error());
  // Here a missing row is an error, unlike in the lookup by hash. Trashed items are found too, as
  // the query does not test deleted_at.
  if (!*item) return core_fail(CoreError::not_found(fmt::format("media item {} not found", id)));
  return std::move(**item);
}

CoreStatus insert_media_row(sqlite::Database& db, std::string_view device_id, const NewMediaRow& row) {
  const MediaFile& file = row.file;
  // The values are bound by position, so their order must follow ?1 to ?15. The 18 columns are
  // filled by these 15 values, the literal 'local' and two timestamps.
  auto inserted = sql::execute(
      db,
      "INSERT INTO media_items (id, sha256, rel_path, kind, mime, size_bytes, duration_ms, width, height, title, "
      "source, thumb_path, edited_from, shared_from_url, r2_state, created_at, updated_at, device_id) VALUES (?1, "
      "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 'local', datetime('now'), datetime('now'), ?15)",
      row.id, file.sha256, file.rel_path, file.kind, file.mime, file.size_bytes, file.duration_ms, file.width,
      file.height, row.title, row.source, file.thumb_path, row.edited_from, row.shared_from_url, device_id);
  if (!inserted) return core_fail(inserted.error());
  return enqueue_media_item_sync(db, row.id, "upsert");
}

CoreStatus complete_url_light_row(sqlite::Database& db, std::string_view device_id, std::string_view id,
                                  const MediaFile& file) {
  // Only the duration goes through COALESCE: with 90000 stored, a null leaves 90000 and 91000
  // replaces it. Width, height and thumbnail are overwritten even by null, and the title is left
  // alone.
  auto updated = sql::execute(
      db,
      "UPDATE media_items SET source = 'url', sha256 = ?1, rel_path = ?2, kind = ?3, mime = ?4, size_bytes = ?5, "
      "duration_ms = COALESCE(?6, duration_ms), width = ?7, height = ?8, thumb_path = ?9, r2_state = 'local', "
      "updated_at = datetime('now'), device_id = ?10 WHERE id = ?11",
      file.sha256, file.rel_path, file.kind, file.mime, file.size_bytes, file.duration_ms, file.width, file.height,
      file.thumb_path, device_id, id);
  if (!updated) return core_fail(updated.error());
  return enqueue_media_item_sync(db, id, "upsert");
}

bool needs_auto_transcription(Store& store, std::string_view kind, std::string_view id) {
  // Other kinds are turned away before any database read.
  if (kind != "video" && kind != "audio") return false;
  auto transcript = transcript_for_media(store, id);
  // The first test asks whether the read worked, the second whether it found a transcript; only a
  // read that worked and found none gives true.
  return transcript && !transcript->has_value();
}

}  // namespace quorvane::core
