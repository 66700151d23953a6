#pragma once
// Recording notes: timestamped remarks about a recording (offset in recorded milliseconds),
// typed live in the app or the browser extension, or added by an agent. Soft-deleted, never
// entered in the change log.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core_error.hpp"
#include "core/store.hpp"

namespace quorvane::core {

inline constexpr std::size_t kNoteTextCapBytes = 4096;

struct RecordingNote {
  std::string id;
  std::string media_id;
  std::int64_t offset_ms = 0;
  std::string text;
  std::string source;  // "app" or "extension"
  std::string created_at;
  std::string updated_at;
};

// Keys id, mediaId, offsetMs, text, source, createdAt, updatedAt.
nlohmann::ordered_json recording_note_json(const RecordingNote& note);

// Live notes of an item by offset, then creation, then id (read-only connection).
CoreResult<std::vector<RecordingNote>> notes_for_media(Store& store, std::string_view media_id);
// More than 4096 bytes: invalid note "note text is {} bytes, over the 4096-byte cap".
CoreStatus validate_note_text(std::size_t length_bytes);
// The source is checked before the text, then the item: one that is missing or in the trash
// gives "media item {} not found". The offset is not checked.
CoreResult<RecordingNote> insert_recording_note(Store& store, std::string_view media_id, std::int64_t offset_ms,
                                                std::string_view text, std::string_view source);
// Notes handed over from a recording, entered together: every note or none (one transaction),
// so the caller may delete their source only after this succeeded. Notes that fail validation
// are left out and listed in `refused` with their reason.
struct PendingRecordingNote {
  std::int64_t offset_ms = 0;
  std::string text;
  std::string source;
};
struct PendingNotesEntered {
  std::size_t inserted = 0;
  std::vector<std::string> refused;
};
CoreResult<PendingNotesEntered> insert_recording_notes(Store& store, std::string_view media_id,
                                                       const std::vector<PendingRecordingNote>& notes);
// Only the text changes; not found "note {}" when no live note has the id.
CoreResult<RecordingNote> update_recording_note(Store& store, std::string_view id, std::string_view text);
// Succeeds whether or not a live note matched.
CoreStatus delete_recording_note(Store& store, std::string_view id);

// (media id, live notes) for every item with at least one, in the database's order.
CoreResult<std::vector<std::pair<std::string, std::int64_t>>> note_counts(Store& store);
// [[media id, count], ...]
nlohmann::json note_counts_json(const std::vector<std::pair<std::string, std::int64_t>>& counts);

}  // namespace quorvane::core
