#pragma once
// The bodies the agent tools need from subsystems that register them as managed state when they
// are built (URL intake, the DevTools log); recording control, sharing, transcription, scenes
// and the editor offer theirs from their own folders. The tool
// server looks each up by type at call time; while one is not registered, its tools answer
// "{tool} is not available in this build" and do nothing.
//
// Replies are the owners' records as they write them for commands (declaration order); the tool
// server turns them into its own value form.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace quorvane::mcp {

using Record = nlohmann::ordered_json;

// Imports from public video links.
struct UrlIntakeTools {
  std::function<Result<Record>(const std::string& url, const std::string& mode)> import_from_url;  // MediaItem
  std::function<Result<Record>()> list_url_imports;                                                 // [IntakeJob]
  std::function<Status(const std::string& job_id)> cancel_url_import;
};

// The filter over an item's DevTools log.
struct DevtoolsLogFilter {
  std::optional<std::string> kind;
  std::optional<std::string> level;
  std::optional<std::int64_t> statusMin;
  std::optional<std::int64_t> statusMax;
  std::optional<std::string> host;
  std::optional<std::string> contentType;
  std::optional<std::uint64_t> offsetMinMs;
  std::optional<std::uint64_t> offsetMaxMs;
  std::optional<std::uint64_t> limit;
};

struct DevtoolsLogs {
  // {entries, truncations, counts, windowTitle, browserBundleId}, or none when the item has no
  // DevTools capture.
  std::function<Result<std::optional<Record>>(const std::string& media_id, const DevtoolsLogFilter& filter)>
      filter_devtools_log;
};

}  // namespace quorvane::mcp
