#pragma once
// One row per submitted link import (or upgrade of a link-only item), written the moment the
// request arrives so every outcome stays traceable. Local to this machine, never logged for sync,
// and not carried over a restart (reset_interrupted_url_intake_jobs in transcript_jobs.hpp).
//
// States: "queued", "running", then one of the terminal "succeeded", "failed", "cancelled".
// Every state write is guarded by the row still being queued or running, so the first terminal
// state wins and later writes are silently ignored.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core_error.hpp"
#include "core/media_item.hpp"
#include "core/store.hpp"

namespace quorvane::core {

struct UrlIntakeJob {
  std::string id;
  std::string url;
  std::string mode;
  std::optional<std::string> title;
  std::string state;
  std::optional<std::string> error;
  std::optional<std::string> media_id;
  std::string created_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
};

// Keys id, url, mode, title, state, error, mediaId, createdAt, startedAt, finishedAt; absent
// values are null.
nlohmann::ordered_json url_intake_job_json(const UrlIntakeJob& job);

// A new "queued" row with a fresh UUID, read back.
CoreResult<UrlIntakeJob> create_url_intake_job(Store& store, std::string_view url, std::string_view mode);

// Sets state, error and media id (NULL when absent), stamping started_at on "running" and
// finished_at on a terminal state; changes nothing unless the row is queued or running.
CoreStatus set_url_intake_job_state(Store& store, std::string_view id, std::string_view state,
                                    const std::optional<std::string>& error = std::nullopt,
                                    const std::optional<std::string>& media_id = std::nullopt);

// Queued and running rows, newest first (created_at, then id, descending).
CoreResult<std::vector<UrlIntakeJob>> list_active_url_intake_jobs(Store& store);

// A link kept without its media: the row is keyed by the SHA-256 of the link, so the same link
// gives the same live item.
struct NewLinkOnlyItem {
  std::string link_sha256;  // lower-case hex of the link text
  std::string link;
  std::string title;  // may be empty
  std::optional<std::int64_t> duration_ms;
};

// Under one hold of the write lock: the live item with that hash (unchanged), else a new
// "url-light" remote-only row with its sync upsert and full-text row. A failing look-up counts
// as none.
CoreResult<MediaItem> enter_link_only_item(Store& store, const NewLinkOnlyItem& link);

}  // namespace quorvane::core
