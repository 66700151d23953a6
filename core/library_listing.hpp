#pragma once
// The read-only library listings: all live items, one page by cursor, one item, counts, trash.
// All run on the read-only connection.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/core_error.hpp"
#include "core/media_item.hpp"
#include "core/store.hpp"

namespace quorvane::core {

inline constexpr std::int64_t kMaxPageSize = 500;

// The position after which a page starts: the createdAt and id of the previous page's last item.
struct PageCursor {
  std::optional<std::string> before_created_at;
  std::optional<std::string> before_id;
};

// Live items, newest first, with file flags, speaker names and tag ids.
CoreResult<std::vector<MediaItem>> list_media(Store& store);
// One page: limit 0 gives 1, more than 500 gives 500. The cursor counts only when both
// halves are given.
CoreResult<std::vector<MediaItem>> list_media_page(Store& store, std::int64_t limit, const PageCursor& cursor = {});
// One live item with file flags and tag ids (no speaker names); none when missing or trashed.
CoreResult<std::optional<MediaItem>> get_media_item(Store& store, std::string_view id);
CoreResult<std::int64_t> media_count(Store& store);
// Trashed items, most recently trashed first, with deleted_at and file flags only.
CoreResult<std::vector<MediaItem>> list_trashed_media(Store& store);
CoreResult<std::uint32_t> trash_count(Store& store);

// Fill speakerNamesJson / tagIds of listed items (each kept where the item has none in the
// database); the last one fills both under one hold of the read connection.
CoreStatus speaker_names_by_media(Store& store, std::vector<MediaItem>& items);
CoreStatus tag_ids_by_media(Store& store, std::vector<MediaItem>& items);
CoreStatus names_and_tags_by_media(Store& store, std::vector<MediaItem>& items);
// The same on the caller's read connection, inside its transaction, so they are of the snapshot
// it reads: from the names and tags held in memory when they are that snapshot's, else read for
// these items.
CoreStatus names_and_tags_on(sqlite::Database& db, const NamesAndTagsCache& held, std::vector<MediaItem>& items);

}  // namespace quorvane::core
