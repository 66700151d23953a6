#pragma once
// The one-time thumbnail upgrade of a library: every item's thumbnail made again at the current
// size, once per library. The setting `thumbnails_upgraded_v2` ("1" once done; any value counts)
// guards it; a run that fails before writing it is tried again at the next start.
//
// One thumbnail per content (trashed items included); an item whose file is missing is skipped.
// When at least one was made: "quorvane: regenerated {} thumbnail(s) at the new size" and
// "library:changed" with reason "thumbs-upgraded" (sent directly, without a manifest refresh).
// Failures are logged as "quorvane: thumbnail upgrade failed: {}". Blocking; the read-only
// connection is held only while the rows are read.
#include <cstddef>

#include "core/store.hpp"
#include "shell/shell.hpp"

namespace quorvane::library {

inline constexpr std::string_view kThumbnailsUpgradedKey = "thumbnails_upgraded_v2";

// The number of thumbnails made (0 also when the upgrade had run before or failed).
std::size_t upgrade_thumbnails_v2(shell::Shell& app, core::Store& store);

}  // namespace quorvane::library
