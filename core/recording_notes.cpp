#include "core/recording_notes.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/sql.hpp"
#include "core/tombstone.hpp"
#include "core/uuid.hpp"
#include "runtime/strict_json.hpp"

namespace quorvane::core {

namespace {

RecordingNote read_row(const sqlite::Statement& row) {
  return {row.get<std::string>(0), row.get<std::string>(1), row.get<std::int64_t>(2), row.get<std::string>(3),
          row.get<std::string>(4), row.get<std::string>(5), row.get<std::string>(6)};
}

CoreResult<RecordingNote> read_by_id(sqlite::Database& db, std::string_view id) {
  std::optional<RecordingNote> found;
  auto read = sql::each_row(
      db, "SELECT id, media_id, offset_ms, text, source, created_at, updated_at FROM recording_notes WHERE id = ?1",
      [&](sqlite::Statement& row) { found = read_row(row); }, id);
  if (!read) return core_fail(read.error());
  if (!found) return core_fail(CoreError::not_found(fmt::format("note {}", id)));
  return std::move(*found);
}

CoreError invalid_note(std::string message) { return {CoreError::Kind::InvalidNote, std::move(message)}; }

}  // namespace

nlohmann::ordered_json recording_note_json(const RecordingNote& note) {
  nlohmann::ordered_json out;
  out["id"] = note.id;
  out["mediaId"] = note.media_id;
  out["offsetMs"] = note.offset_ms;
  out["text"] = note.text;
  out["source"] = note.source;
  out["createdAt"] = note.created_at;
  out["updatedAt"] = note.updated_at;
  return out;
}

CoreResult<std::vector<RecordingNote>> notes_for_media(Store& store, std::string_view media_id) {
  return store.read().with([&](sqlite::Database& db) -> CoreResult<std::vector<RecordingNote>> {
    std::vector<RecordingNote> notes;
    auto read = sql::each_row(db,
                              "SELECT id, media_id, offset_ms, text, source, created_at, updated_at FROM "
                              "recording_notes WHERE media_id = ?1 AND deleted_at IS NULL ORDER BY offset_ms ASC, "
                              "created_at ASC, id ASC",
                              [&](sqlite::Statement& row) { notes.push_back(read_row(row)); }, media_id);
    if (!read) return core_fail(read.error());
    return notes;
  });
}

CoreStatus validate_note_text(std::size_t length_bytes) {
  if (length_bytes > kNoteTextCapBytes) {
    return core_fail(
        invalid_note(fmt::format("note text is {} bytes, over the {}-byte cap", length_bytes, kNoteTextCapBytes)));
  }
  return {};
}

namespace {

CoreStatus validate_new_note(std::string_view text, std::string_view source) {
  if (source != "app" && source != "extension") {
    return core_fail(invalid_note("unknown note source: " + strict_json::debug_quoted(source)));
  }
  return validate_note_text(text.size());
}

CoreResult<std::string> insert_note_row(sqlite::Database& db, const Store& store, std::string_view media_id,
                                        std::int64_t offset_ms, std::string_view text, std::string_view source) {
  std::string id = new_uuid_v4();
  auto inserted = sql::execute(db,
                               "INSERT INTO recording_notes\n"
                               "               (id, media_id, offset_ms, text, source, created_at, updated_at, "
                               "device_id)\n"
                               "             VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'), datetime('now'), ?6)",
                               id, media_id, offset_ms, text, source, store.device_id());
  if (!inserted) return core_fail(inserted.error());
  return id;
}

}  // namespace

CoreResult<RecordingNote> insert_recording_note(Store& store, std::string_view media_id, std::int64_t offset_ms,
                                                std::string_view text, std::string_view source) {
  if (auto valid = validate_new_note(text, source); !valid) return core_fail(valid.error());
  return store.write().with([&](sqlite::Database& db) -> CoreResult<RecordingNote> {
    // A note of an item that is gone, or in the trash, would be a row nobody ever sees.
    if (auto live = sql::require_live_media(db, media_id); !live) return core_fail(live.error());
    auto id = insert_note_row(db, store, media_id, offset_ms, text, source);
    if (!id) return core_fail(id.error());
    return read_by_id(db, *id);
  });
}

CoreResult<PendingNotesEntered> insert_recording_notes(Store& store, std::string_view media_id,
                                                       const std::vector<PendingRecordingNote>& notes) {
  PendingNotesEntered entered;
  std::vector<const PendingRecordingNote*> valid;
  for (const auto& note : notes) {
    if (auto checked = validate_new_note(note.text, note.source); !checked) {
      entered.refused.push_back(checked.error().text());
    } else {
      valid.push_back(&note);
    }
  }
  if (valid.empty()) return entered;
  auto committed = store.write().with([&](sqlite::Database& db) -> CoreStatus {
    return sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus {
      for (const auto* note : valid) {
        auto id = insert_note_row(tx, store, media_id, note->offset_ms, note->text, note->source);
        if (!id) return core_fail(id.error());
      }
      return {};
    });
  });
  if (!committed) return core_fail(committed.error());
  entered.inserted = valid.size();
  return entered;
}

CoreResult<RecordingNote> update_recording_note(Store& store, std::string_view id, std::string_view text) {
  if (auto valid = validate_note_text(text.size()); !valid) return core_fail(valid.error());
  return store.write().with([&](sqlite::Database& db) -> CoreResult<RecordingNote> {
    auto changed = sql::execute(db,
                                "UPDATE recording_notes\n"
                                "               SET text = ?2, updated_at = datetime('now'), device_id = ?3\n"
                                "             WHERE id = ?1 AND deleted_at IS NULL",
                                id, text, store.device_id());
    if (!changed) return core_fail(changed.error());
    if (*changed == 0) return core_fail(CoreError::not_found(fmt::format("note {}", id)));
    return read_by_id(db, id);
  });
}

CoreStatus delete_recording_note(Store& store, std::string_view id) {
  return store.write().with([&](sqlite::Database& db) -> CoreStatus {
    auto changed = tombstone_live_rows(db, SyncedTable::RecordingNotes, store.device_id(), "id = ?1", id);
    if (!changed) return core_fail(changed.error());
    return {};
  });
}

CoreResult<std::vector<std::pair<std::string, std::int64_t>>> note_counts(Store& store) {
  return store.read().with([&](sqlite::Database& db) -> CoreResult<std::vector<std::pair<std::string, std::int64_t>>> {
    std::vector<std::pair<std::string, std::int64_t>> counts;
    auto read = sql::each_row(
        db, "SELECT media_id, COUNT(*) FROM recording_notes WHERE deleted_at IS NULL GROUP BY media_id",
        [&](sqlite::Statement& row) { counts.emplace_back(row.get<std::string>(0), row.get<std::int64_t>(1)); });
    if (!read) return core_fail(read.error());
    return counts;
  });
}

nlohmann::json note_counts_json(const std::vector<std::pair<std::string, std::int64_t>>& counts) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [media_id, count] : counts) out.push_back(nlohmann::json::array({media_id, count}));
  return out;
}

}  // namespace quorvane::core
