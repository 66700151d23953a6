/*
 * Builds a MediaItem from a media_items row, works out whether its file can be reached, and
 * renders it as JSON. Reading a row does not touch the two presence flags, so one of the flag
 * functions has to run before media_item_json, which copies them as they stand. Tags, speaker
 * names and the deletion time are not filled from the row here either.
 */
#include "core/media_item.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace quorvane::core {

// The indexes follow the order of MEDIA_COLUMNS, so a change there must be matched here. The id is
// read first so that the error can name the row; on that error the other fields keep their old
// values.
CoreStatus read_media_row_into(const sqlite::Statement& row, MediaItem& item) {
  item.id = row.get<std::string>(0);
  if (row.is_null(10)) return core_fail(CoreError::sqlite("media item " + item.id + " has no source"));
  item.sha256 = row.get<std::string>(1);
  item.rel_path = row.get<std::string>(2);
  item.kind = row.get<std::string>(3);
  item.mime = row.get<std::string>(4);
  item.size_bytes = row.get<std::int64_t>(5);
  item.duration_ms = row.get<std::optional<std::int64_t>>(6);
  item.width = row.get<std::optional<std::int64_t>>(7);
  item.height = row.get<std::optional<std::int64_t>>(8);
  item.title = row.get<std::optional<std::string>>(9);
  item.source = row.get<std::string>(10);
  item.thumb_path = row.get<std::optional<std::string>>(11);
  item.created_at = row.get<std::string>(12);
  item.updated_at = row.get<std::string>(13);
  item.sharer_name = row.get<std::optional<std::string>>(14);
  item.shared_from_url = row.get<std::optional<std::string>>(15);
  return {};
}

CoreResult<MediaItem> read_media_row(const sqlite::Statement& row) {
  MediaItem item;
  if (auto read = read_media_row_into(row, item); !read) return core_fail(read.error());
  return item;
}

void set_file_presence_flags(const std::filesystem::path& media_root, MediaItem& item) {
  FilePresence(media_root).set_flags(item);
}

FilePresence::FilePresence(const std::filesystem::path& media_root) {
  if (media_root.empty()) {
    relative_to_cwd_ = true;
  } else {
    // O_PATH: only a handle to look names up from; it needs no read permission on the folder,
    // as a path through it needs none.
    root_.reset(::open(media_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
}

void FilePresence::set_flags(MediaItem& item) const {
  // Stays true when rel_path is empty or the folder could not be opened, so both count as missing
  // without a lookup.
  bool missing = true;
  if (!item.rel_path.empty()) {
    struct stat info {};
    // An absolute rel_path is looked up as it is, whatever the folder.
    if (item.rel_path.front() == '/' || relative_to_cwd_) {
      missing = ::stat(item.rel_path.c_str(), &info) != 0;
    } else if (root_.open()) {
      missing = ::fstatat(root_.get(), item.rel_path.c_str(), &info, 0) != 0;
    }
  }
  set_file_flags(item, missing);
}

// At most one flag ends up true, and a file that is present clears both. A link counts by being
// set, even if its text is empty.
void set_file_flags(MediaItem& item, bool missing) {
  item.remote_playback = missing && item.shared_from_url.has_value();
  item.media_missing = missing && !item.shared_from_url.has_value();
}

nlohmann::ordered_json media_item_json(const MediaItem& item) {
  auto optional = [](const auto& value) -> nlohmann::ordered_json {
    if (!value) return nullptr;
    return *value;
  };
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // keys.
  nlohmann::ordered_json out;
  out["id"] = item.id;
  out["sha256"] = item.sha256;
  out["relPath"] = item.rel_path;
  out["kind"] = item.kind;
  out["mime"] = item.mime;
  out["sizeBytes"] = item.size_bytes;
  out["durationMs"] = optional(item.duration_ms);
  out["width"] = optional(item.width);
  out["height"] = optional(item.height);
  out["title"] = optional(item.title);
  out["source"] = item.source;
  out["thumbPath"] = optional(item.thumb_path);
  out["sharerName"] = optional(item.sharer_name);
  out["sharedFromUrl"] = optional(item.shared_from_url);
  out["remotePlayback"] = item.remote_playback;
  out["mediaMissing"] = item.media_missing;
  out["speakerNamesJson"] = optional(item.speaker_names_json);
  out["tagIds"] = item.tag_ids;
  out["createdAt"] = item.created_at;
  out["updatedAt"] = item.updated_at;
  // Left out rather than written as null, unlike the other optional values.
  if (item.deleted_at) out["deletedAt"] = *item.deleted_at;
  return out;
}

}  // namespace quorvane::core
