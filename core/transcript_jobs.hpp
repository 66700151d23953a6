#pragma once
// Transcription job rows: one per media item, the atomic in-flight claim of its transcription
// and the status of the run behind it. Local to this machine; never logged for sync.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/core_error.hpp"
#include "core/store.hpp"

namespace quorvane::core {

struct TranscriptJob {
  std::string media_id;
  std::string state;  // "queued", "running", "done", "failed"
  std::optional<std::string> error;
  std::int64_t attempt = 0;
  std::optional<std::string> started_at;
  std::string updated_at;
  // Why the transcript its last finished run saved is empty; none when it has text, or when the
  // row predates this being kept.
  std::optional<std::string> empty_reason;
};

// The caller owns the run. Attempt 0: the claim itself failed and the run goes unguarded.
struct Claimed {
  std::int64_t attempt = 0;
};
// Another run holds the item; do not start a second one.
struct InFlight {
  std::string state;
  std::int64_t attempt = 0;
  std::optional<std::string> started_at;
};
using ClaimOutcome = std::variant<Claimed, InFlight>;

// One statement: a new row, or a done/failed row turned back to queued; never fails.
ClaimOutcome claim_transcription_job(Store& store, std::string_view media_id);
// Rows changed (0 when the row no longer holds this run's claim).
CoreResult<std::int64_t> mark_transcription_job_running(Store& store, std::string_view media_id);
// Fails a queued or running row with the error text (NULL when none); failures are only logged.
void settle_transcription_job(Store& store, std::string_view media_id, const std::optional<std::string>& error);
CoreResult<std::optional<TranscriptJob>> transcription_job_for_media(Store& store, std::string_view media_id);
// A live item as the start-up backlog sees it, newest first.
struct BacklogRow {
  std::string id;
  std::string kind;
  std::string created_at;
  bool has_transcript = false;
};
// Read-only connection: every live audio or video item created on `since_day` ("YYYY-MM-DD") or
// later, with whether it has a live transcript. The bound keeps a large library's start from
// reading every item while the window's first page waits for the same connection.
CoreResult<std::vector<BacklogRow>> transcription_presence(Store& store, const std::string& since_day);

// Start-up: a run cannot survive a relaunch. Returns the rows changed.
CoreResult<std::int64_t> reset_interrupted_transcription_jobs(Store& store);
CoreResult<std::int64_t> reset_interrupted_url_intake_jobs(Store& store);

}  // namespace quorvane::core
