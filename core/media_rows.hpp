#pragma once
// The media_items rows that import writes and reads: kinds and MIME types by extension, the
// lookup of live content by hash, the insert of a new item, the completion of a link-only item,
// and whether a new item should be transcribed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.hpp"
#include "core/media_item.hpp"
#include "core/store.hpp"
#include "runtime/sqlite.hpp"

namespace quorvane::core {

struct MediaKind {
  std::string_view kind;  // "video", "audio", "image" or "file"
  std::string_view mime;
};

// By the lower-cased extension (exact match); anything else is "file",
// "application/octet-stream".
MediaKind mime_for_path(std::string_view lowered_ext);

// The live item with this content, with its presence flags; none when there is none.
CoreResult<std::optional<MediaItem>> live_item_with_sha256(sqlite::Database& db, const std::filesystem::path& media_root,
                                                           std::string_view sha256);

// The row of id read whole, with its presence flags; not found when there is none.
CoreResult<MediaItem> media_item_by_id(sqlite::Database& db, const std::filesystem::path& media_root,
                                       std::string_view id);

// A new item: its file (named and in place) and what the caller says about it.
struct NewMediaRow {
  std::string id;
  MediaFile file;
  std::optional<std::string> title;
  std::string source;
  std::optional<std::string> edited_from;
  std::optional<std::string> shared_from_url;
};

// These run on the connection the caller holds. insert_media_row writes the row (r2_state
// 'local', both times now, the device id) and its change-log upsert; complete_url_light_row
// updates a link-only item's file columns from its downloaded file (source becomes "url"; an
// unknown duration keeps the stored one) and enqueues the upsert.
CoreStatus insert_media_row(sqlite::Database& db, std::string_view device_id, const NewMediaRow& row);
CoreStatus complete_url_light_row(sqlite::Database& db, std::string_view device_id, std::string_view id,
                                  const MediaFile& file);

// True for a "video" or "audio" item without a live transcript (read-only connection); a failed
// read gives false.
bool needs_auto_transcription(Store& store, std::string_view kind, std::string_view id);

}  // namespace quorvane::core
