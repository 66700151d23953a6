#pragma once
// Rows of items whose bytes live in a bucket: received share links (born remote-only, given a
// local copy later) and own shares whose local copy was offloaded to stream from the bucket.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.hpp"
#include "core/media_item.hpp"
#include "core/store.hpp"

namespace quorvane::core {

struct NewReceivedShare {
  std::string sha256;     // lower case
  std::string extension;  // lower case, may be empty
  std::string url;        // the link as entered, trimmed
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> title;
  std::optional<std::string> sharer_name;
};

struct ReceivedShareEntry {
  MediaItem item;
  bool created = false;  // false: a live item with the same content was there already
};

// Under one hold of the write lock: the live item with the same content (whatever its source),
// else a new remote-only row named after the content, its sync upsert and its full-text row.
CoreResult<ReceivedShareEntry> insert_received_share(Store& store, const NewReceivedShare& share);

// The live item's share link; none (outer) when there is no live row, none (inner) for NULL.
CoreResult<std::optional<std::optional<std::string>>> read_shared_from_url(Store& store, std::string_view id);

struct SharedBytesRow {
  std::string sha256;
  std::string rel_path;
  std::string kind;
  std::optional<std::string> shared_from_url;
};
CoreResult<std::optional<SharedBytesRow>> read_shared_bytes_row(Store& store, std::string_view id);

// The fetched file is in place: remote-only becomes local (other states stay), with the file's
// name, size and thumbnail (kept when none was made), and a sync upsert.
CoreStatus record_fetched_bytes(Store& store, std::string_view id, std::string_view rel_path, std::int64_t size,
                                const std::optional<std::string>& thumb_path);

struct OffloadRow {
  std::optional<std::string> source;
  std::string r2_state;
  std::optional<std::string> r2_key;
  std::optional<std::string> share_expires_at;
  std::string rel_path;
  std::optional<std::string> deleted_at;
};
CoreResult<std::optional<OffloadRow>> read_offload_row(Store& store, std::string_view id);

// The item streams from `stream_url` and has no local file any more, with a sync upsert; only
// while it is still a live, own, synced, keep-until-revoked share under `key`. False: it moved.
CoreResult<bool> commit_offload(Store& store, std::string_view id, std::string_view key, std::string_view stream_url);

}  // namespace quorvane::core
