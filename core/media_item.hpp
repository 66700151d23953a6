#pragma once
// One library item as commands and agent tools see it: the stored columns of its media_items
// row plus four values derived when it is read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core_error.hpp"
#include "runtime/sqlite.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane::core {

// The select list of every read of a whole media_items row, in this order.
inline constexpr std::string_view MEDIA_COLUMNS =
    "id, sha256, rel_path, kind, mime, size_bytes, duration_ms, width, height, title, source, thumb_path, "
    "created_at, updated_at, sharer_name, shared_from_url";

// The columns that describe an item's library file: what an import or a download writes.
struct MediaFile {
  std::string sha256;
  std::string rel_path;
  std::string kind;
  std::string mime;
  std::int64_t size_bytes = 0;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::string> thumb_path;
};

struct MediaItem : MediaFile {
  std::string id;
  std::optional<std::string> title;
  std::string source;
  std::optional<std::string> sharer_name;
  std::optional<std::string> shared_from_url;
  bool remote_playback = false;  // no local file, but a link to stream from
  bool media_missing = false;    // no local file and no link
  std::optional<std::string> speaker_names_json;
  std::vector<std::string> tag_ids;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;  // trashed items only
};

// Reads the MEDIA_COLUMNS of the current row; a NULL `source` makes the row unreadable.
CoreResult<MediaItem> read_media_row(const sqlite::Statement& row);
// The same into `item`, whose listed fields it overwrites (a list's rows read in place).
CoreStatus read_media_row_into(const sqlite::Statement& row, MediaItem& item);

// Missing = empty rel_path, or no file at media_root/rel_path (links followed, any failure).
// set_file_flags sets both flags from that answer.
void set_file_flags(MediaItem& item, bool missing);
void set_file_presence_flags(const std::filesystem::path& media_root, MediaItem& item);

// The same check for the items of one list: the library folder is opened once, when the list
// is read, and each file is looked up from it instead of from the root of the file system
// (set_file_presence_flags is this check for one item).
class FilePresence {
 public:
  explicit FilePresence(const std::filesystem::path& media_root);
  void set_flags(MediaItem& item) const;

 private:
  UniqueFd root_;  // not open when the folder cannot be opened: no relative path is then found
  bool relative_to_cwd_ = false;  // an empty root: paths are taken as they are
};

// The 20 keys in order (21 with deletedAt for a trashed item); absent values are null.
nlohmann::ordered_json media_item_json(const MediaItem& item);

}  // namespace quorvane::core
