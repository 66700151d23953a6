#pragma once
// The DevTools log kept with a recorded browser window: one live row per item naming the log
// inside the library folder, and the system DevTools tag on the item.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/store.hpp"

namespace quorvane::core {

// Replaces the item's live capture row (the earlier one becomes a tombstone) and links the
// DevTools tag unless that tag was deleted. One transaction.
CoreStatus upsert_devtools_capture(Store& store, std::string_view media_id, std::string_view rel_path,
                                   std::optional<std::string_view> browser_bundle_id,
                                   std::optional<std::string_view> window_title, std::string_view counts_json);

// The item's live capture (the newest when several).
struct DevtoolsCapture {
  std::string rel_path;
  std::optional<std::string> browser_bundle_id;
  std::optional<std::string> window_title;
  std::optional<std::string> counts_json;
};
CoreResult<std::optional<DevtoolsCapture>> get_devtools_capture(Store& store, std::string_view media_id);

// The ids of the items with a live capture, in the order the store yields them.
CoreResult<std::vector<std::string>> devtools_present_media_ids(Store& store);

}  // namespace quorvane::core
