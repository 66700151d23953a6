#pragma once
// The DevTools log of one recording of a browser window: a JSON Lines file beside the recording,
// fed with the browser extension's events while the recording runs and for a short grace period
// after it stops.
//
// Contract:
// - Every line is one compact JSON object with its keys in byte order, ended by "\n". Event lines
//   are the extension's objects with "offsetMs" set to their place on the recording's own
//   timeline (paused time and the wait for the first frame excluded); marker lines
//   {"kind":"marker","reason":...,"truncated":...} tell where events were left out. Only the
//   writer makes them: an event of kind "marker" is dropped.
// - Per wall-clock second of the events' own clock at most 2,000 general and 1,000 error events
//   are written; strings over 64 KiB are replaced by "[truncated: N bytes]"; the file stops at
//   50 MiB with exactly one "file-cap" marker. A failed write stops the log, never the recording.
// - Credentials are redacted before anything is written (see redaction.hpp).
// - The file is the user's alone (0600). A log is used by one thread at a time: whoever holds the
//   lock of the slot that owns it (the live recording, or the closing slot after a stop).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane::devtools {

inline constexpr std::uint64_t kFileCapBytes = 52'428'800;  // 50 MiB
inline constexpr std::size_t kMaxStringBytes = 65'536;
inline constexpr std::uint32_t kGeneralPerSecond = 2'000;
inline constexpr std::uint32_t kErrorsPerSecond = 1'000;
inline constexpr std::size_t kTokenLength = 40;

// The recorded window, as the extension is told it.
struct SessionTarget {
  std::string title;
  std::optional<std::int32_t> pid;
  std::optional<std::string> bundle_id;
};

// A stretch of recorded wall-clock time (ms since the epoch); only the last may be open.
struct Span {
  std::uint64_t start_ms = 0;
  std::optional<std::uint64_t> end_ms;
};

struct SessionLog {
  std::string token;  // what the extension must present; never logged
  std::uint64_t anchor_wall_ms = 0;
  SessionTarget target;
  std::filesystem::path path;
  UniqueFd file;
  std::uint64_t bytes_written = 0;
  bool stopped = false;  // cap reached or a write failed: nothing more is written
  std::vector<Span> spans;
  // The rate window: the events' current second and what passed in it, per class.
  std::uint64_t current_second = 0;
  std::uint32_t general_count = 0;
  std::uint32_t error_count = 0;
  // Drops not yet told by a marker.
  std::uint64_t pending_rate_limit = 0;
  std::uint64_t pending_paused_gap = 0;
  // Session totals, stored with the capture.
  std::uint64_t accepted = 0;
  std::uint64_t dropped = 0;
  std::uint64_t truncated = 0;
};

// The calendar time of `clock` in ms since the epoch (0 before it): what spans and events use.
std::uint64_t wall_ms(const Clock& clock);

// A fresh unpredictable token of 40 characters from A-Z, a-z and 0-9.
std::string new_session_token();

// Opens (creating, appending) the log with mode 0600 and a fresh token; no span is open yet.
// Error: the system's reason.
Result<SessionLog> open_session_log(const std::filesystem::path& path, SessionTarget target,
                                    std::uint64_t anchor_wall_ms);

// Recording starts counting at `wall_ms` (first frame, resume); a no-op while a span is open.
void open_span(SessionLog& log, std::uint64_t wall_ms);
// Recording stops counting (pause, stop); never before the span's start. No-op when none is open.
void close_span(SessionLog& log, std::uint64_t wall_ms);
// The event's place on the recording's timeline, or none when it fell outside every span.
std::optional<std::uint64_t> timeline_offset(const std::vector<Span>& spans, std::uint64_t wall_ms);

// Replaces every string value (at any depth, not keys) longer than 64 KiB; returns how many.
std::size_t truncate_long_strings(nlohmann::json& value);

// Appends one line under the size cap; false when it was not written.
bool write_devtools_event(SessionLog& log, const nlohmann::json& line);
// {"kind":"marker","reason":reason,"truncated":count}, through the same cap.
void write_devtools_marker(SessionLog& log, std::string_view reason, std::uint64_t count);
// The pending paused-gap marker, then the pending rate-limit marker, each when above 0.
void flush_devtools_markers(SessionLog& log);

struct TimedEvent {
  nlohmann::json event;  // an object
  std::uint64_t wall_ms = 0;
};
struct BatchCounts {
  std::uint64_t accepted = 0;
  std::uint64_t dropped = 0;
};
// Redacts, shortens, rate-limits, places and writes each event in order.
BatchCounts ingest_devtools_batch(SessionLog& log, std::vector<TimedEvent> events);

// The session totals as stored with the capture: {"accepted":N,"dropped":N,"truncated":N}.
std::string counts_json(const SessionLog& log);

}  // namespace quorvane::devtools
