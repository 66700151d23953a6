#pragma once
// The share columns of media_items and the moves of `r2_state` that this device makes. Every move
// that can race with a running upload is a guarded UPDATE naming the state it expects, so the
// first writer wins and a later one changes nothing (the functions say whether they changed the
// row).
//
// r2_state: local -> uploading -> synced / interrupted / expired; remote-only for rows whose bytes
// live elsewhere. The store's triggers keep the "Shared" tag on rows in uploading, interrupted
// and synced.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/store.hpp"

namespace quorvane::core {

namespace share_state {
inline constexpr std::string_view kLocal = "local";
inline constexpr std::string_view kUploading = "uploading";
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kSynced = "synced";
inline constexpr std::string_view kRemoteOnly = "remote-only";
inline constexpr std::string_view kExpired = "expired";
}  // namespace share_state

struct ShareRow {
  std::string id;
  std::string sha256;
  std::string rel_path;
  std::optional<std::string> r2_key;
  std::string r2_state;
  std::optional<std::string> share_expires_at;  // YYYY-MM-DDTHH:MM:SSZ
  std::optional<std::int64_t> share_ttl_days;
  std::optional<std::string> share_manifest_at;  // YYYY-MM-DD HH:MM:SS
  bool operator==(const ShareRow&) const = default;
};

// The live row (not in the trash), or none.
CoreResult<std::optional<ShareRow>> read_share_row(Store& store, std::string_view id);

// share_expires_at of the row; none when the row is missing or the value is NULL.
CoreResult<std::optional<std::string>> read_share_expires_at(sqlite::Database& db, std::string_view id);

// interrupted -> uploading for one row; false when the row had moved on.
CoreResult<bool> claim_interrupted_upload(Store& store, std::string_view id);

// Live rows in `interrupted`, oldest first: what a start-up with sharing configured resumes.
// Includes rows interrupted during an earlier run, not only those the last launch marked.
CoreResult<std::vector<std::string>> live_interrupted_uploads(Store& store);

}  // namespace quorvane::core
