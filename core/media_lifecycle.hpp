#pragma once
// The row side of an item's life after import: trash (soft delete), restore, and the removal of
// every row an item has when it is deleted for good.
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "core/core_error.hpp"
#include "core/store.hpp"

namespace quorvane::core {

// Stamps deleted_at of a live item; not found "media item {} not found" otherwise.
CoreStatus trash_media_item(Store& store, std::string_view id);
// Clears deleted_at of a trashed item; not found "trashed media item {} not found" otherwise.
CoreStatus restore_media_item(Store& store, std::string_view id);

// What a deleted item leaves on disk for the caller to remove.
struct DeletedMediaFiles {
  std::string rel_path;
  std::string sha256;
  std::optional<std::string> thumb_path;
  std::vector<std::string> orphaned_devtools_logs;  // DevTools logs of the item no other capture names
  bool content_still_used = false;  // another row holds the same content (keep shared files)
};

// In one transaction deletes the item's transcripts, jobs, scene marks, diarization turns,
// chunks, full-text row, edit draft, annotations, recording notes, tag links, DevTools
// captures and the item itself (live or trashed), and logs the delete; not found "media item {} not found" when there is no such row.
CoreResult<DeletedMediaFiles> delete_media_rows(Store& store, std::string_view id);

}  // namespace quorvane::core
