#pragma once
// Reading an item's DevTools log back: the filter shared by the library's DevTools tab and the
// agent tools, and the copy into the user's Downloads folder.
//
// Contract:
// - The log is read whole on each call (at most about 50 MiB); a missing, unreadable or non-UTF-8
//   file reads as empty, and lines that do not parse are skipped.
// - Marker lines always come back whole under "truncations"; event lines pass every filter member
//   that is present, are sorted by "offsetMs" (stable; none sorts as 0) and then cut to "limit".
// - The stored relative path is trusted only inside the library folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/store.hpp"
#include "mcp/tool_services.hpp"
#include "runtime/result.hpp"

namespace quorvane::devtools {

using LogFilter = mcp::DevtoolsLogFilter;

// The host part of a URL: after "://" (or a leading "//"), up to the first "/", "?" or "#",
// after the last "@"; the port stays. Empty when there is none.
std::string_view url_host_part(std::string_view url);
// Whether one event line passes the present members of the filter (limit aside).
bool entry_matches(const nlohmann::ordered_json& entry, const LogFilter& filter);

// {entries, truncations, counts, windowTitle, browserBundleId}, or none when the item has no
// live capture. Errors: the store's text.
Result<std::optional<nlohmann::ordered_json>> filter_devtools_log(core::Store& store, std::string_view media_id,
                                                                  const LogFilter& filter);

// The title as a file name: "/", ":", "\" and control characters become "_", at most 80
// characters, trimmed; "devtools" when nothing is left.
std::string export_base_name(std::string_view title);

// Copies the log to "<name>.devtools.jsonl" (or "<name> (n).devtools.jsonl") in `downloads`
// (none: no Downloads folder); the copy's absolute path. Errors: "this recording has no DevTools
// capture to export", "the DevTools log file is missing", "no Downloads folder: {}", "export copy
// failed: {}", the store's text.
Result<std::filesystem::path> export_devtools_log(core::Store& store, std::string_view media_id,
                                                  const std::optional<std::filesystem::path>& downloads);

}  // namespace quorvane::devtools
