#pragma once
// How a staged file becomes part of the library: as a new item, or as the file of a link-only
// item. The duplicate check, the choice of the name, the link into place and the row all happen
// under the write connection's lock, so two imports of the same content give one item. The
// staged file is synced by the caller and its folder here, both before the row is committed, so
// a row never names a file a crash could lose. On any failure the library folder is left as it
// was: the linked file is removed again, and so is a thumbnail no row uses.
#include <optional>
#include <string_view>

#include "core/core_error.hpp"
#include "core/media_item.hpp"
#include "core/media_rows.hpp"
#include "core/staged_file.hpp"
#include "core/store.hpp"

namespace quorvane::core {

// The live item with this content, with its presence flags; a failing read counts as none.
std::optional<MediaItem> live_item_with_content(Store& store, std::string_view sha256);

// A new item for the staged file, named after its title ("Untitled" when none), with its
// full-text row. row.id and row.file.rel_path are chosen here. When a live item with the same
// content exists by now, that item is the result and the staged file stays unlinked.
CoreResult<MediaItem> enter_staged_file(Store& store, StagedFile& staged, NewMediaRow row);

// The link-only ("url-light") item `id` gets the staged file as its own and becomes a "url"
// item; its name comes from its title. Not found when there is no such live item.
CoreResult<MediaItem> complete_link_only_item(Store& store, std::string_view id, StagedFile& staged, MediaFile file);

}  // namespace quorvane::core
