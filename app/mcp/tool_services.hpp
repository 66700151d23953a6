#pragma once
// The bodies the agent tools need from subsystems that register them as managed state when they
// are built (recording control, sharing, URL intake, the DevTools log). The tool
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

#include "commands/json_forms/status_forms.hpp"
#include "runtime/result.hpp"

namespace quorvane::mcp {

using Record = nlohmann::ordered_json;

// What capture_start is asked for; an absent option takes the recorder's default.
struct CaptureStartOptions {
  std::optional<bool> mic;
  std::optional<bool> system_audio;
  std::optional<std::string> mode;
  std::optional<std::uint32_t> display_id;
  std::optional<std::uint32_t> window_id;
  std::optional<std::string> camera_id;
  std::optional<json_forms::NormRegion> region;
  std::optional<bool> capture_devtools;
};

// How a stopped recording ended up: imported as `item`, failed with `text`, or deferred because
// the recorder is still writing, kept at `text` (a path) for the deferred-stop watcher.
struct StopOutcome {
  enum class Kind { Imported, Failed, Deferred };
  Kind kind = Kind::Failed;
  Record item;
  std::string text;
};

// Recording control and the capture engine's finalisation, on the app's one recorder.
struct RecordingControl {
  std::function<Result<Record>()> capture_status;  // CaptureStatus
  std::function<Status(const CaptureStartOptions&)> capture_start;
  // stop_recording, then import_recorded_segments.
  std::function<Result<StopOutcome>()> stop_and_import;
  // Raises pending_finalizations and starts the deferred-stop watcher for the kept recording.
  std::function<void(const std::string& kept_at)> watch_deferred_stop;
  std::function<Status()> capture_pause;
  std::function<Status()> capture_resume;
  std::function<Status()> capture_cancel;
  // Stamps the note with the live recording's elapsed time.
  std::function<Status(const std::string& text, const std::string& source)> note_live;
  // Wall-clock ms of the browser extension's last status poll; 0 before the first.
  std::function<std::uint64_t()> last_extension_poll_ms;
};

// Sharing through the user's bucket.
struct SharingTools {
  std::function<Result<Record>(const std::string& media_id, std::int64_t ttl_days)> share_media;  // ShareStatus
  std::function<Result<Record>(const std::string& media_id)> revoke_media_share;                  // ShareStatus
  std::function<Result<Record>(const std::string& url)> add_shared_link;                          // MediaItem
};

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
