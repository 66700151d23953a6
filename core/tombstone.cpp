#include "core/tombstone.hpp"

namespace quorvane::core {

std::string_view table_name(SyncedTable table) {
  switch (table) {
    case SyncedTable::Transcripts: return "transcripts";
    case SyncedTable::Annotations: return "media_annotations";
    case SyncedTable::RecordingNotes: return "recording_notes";
    case SyncedTable::Tags: return "tags";
  }
  return "";
}

}  // namespace quorvane::core
