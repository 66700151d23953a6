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
  std::string mime;
  // Why the last take-down of an expired share failed; kept only while the share holds its key.
  std::optional<std::string> share_takedown_error;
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

// SQLite's clock: "YYYY-MM-DDTHH:MM:SSZ" (share times) and "YYYY-MM-DD HH:MM:SS" (stamps).
CoreResult<std::string> sqlite_now_iso(Store& store);
CoreResult<std::string> sqlite_now_datetime(Store& store);

// What publishing one live item reads; none when the item is missing or trashed.
struct PublishRow {
  std::string sha256;
  std::string rel_path;
  std::string mime;
  std::optional<std::string> r2_key;
  std::optional<std::string> title;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> share_expires_at;
  std::optional<std::string> thumb_path;
  std::string r2_state;
};
CoreResult<std::optional<PublishRow>> read_publish_row(Store& store, std::string_view id);

// The row as it is now, trashed or not: state and key; none when the row is gone.
struct ShareStateRow {
  std::string sha256;
  std::string rel_path;
  std::string r2_state;
  std::optional<std::string> r2_key;
  std::string mime;
};
CoreResult<std::optional<ShareStateRow>> read_share_state(Store& store, std::string_view id);

// The settling moves of an upload job, each guarded by `uploading` (false: the row moved on).
CoreResult<bool> settle_upload_synced(Store& store, std::string_view id, std::string_view key,
                                      std::string_view shared_at_iso);
CoreResult<bool> settle_upload(Store& store, std::string_view id, std::string_view to_state);
CoreResult<bool> settle_upload_local(Store& store, std::string_view id);

// The greatest colour of voice profiles with this name; none for no profile or a NULL colour.
CoreResult<std::optional<std::string>> voice_color_for(Store& store, std::string_view name);

// Live synced items whose row, transcripts, annotations or notes changed at or after the
// manifest's last publication (or that have none recorded), in query order.
CoreResult<std::vector<std::string>> stale_shared_manifests(Store& store);
// share_manifest_at = stamp while the row is still `synced`.
CoreResult<bool> stamp_manifest_published(Store& store, std::string_view id, std::string_view stamp);

// Shares whose bytes must leave the bucket: a key and either `synced` (or `interrupted`, whose
// link would otherwise outlive its time) past its expiry, or `expired`. Trashed rows included.
struct SweepCandidate {
  std::string id;
  std::string r2_key;
  std::string r2_state;
  std::string sha256;
};
CoreResult<std::vector<SweepCandidate>> sweep_candidates(Store& store);
// synced/interrupted -> expired while the key and the passed expiry still hold.
CoreResult<bool> expire_share(Store& store, std::string_view id, std::string_view from_state, std::string_view key);
// Another row than `id` holds the same bytes in a live share (uploading, interrupted, synced).
CoreResult<bool> bytes_still_shared(Store& store, std::string_view sha256, std::string_view id);
// What stays true of the public objects of these bytes while any row keeps them: none when a
// live share (a key, uploading, interrupted or synced; trashed rows too) keeps them until it is
// revoked, else the latest expiry among those shares. `own` when no row holds a live share.
CoreResult<std::optional<std::string>> shared_bytes_expiry(Store& store, std::string_view sha256,
                                                           const std::optional<std::string>& own);
// The manifests of the other synced rows with these bytes count as stale: one row left the
// share, and what the public manifest says must be written again from those that stay.
CoreStatus mark_shared_manifests_stale(Store& store, std::string_view sha256, std::string_view id);
// expired with this key -> expired without a key (and without a take-down failure).
CoreResult<bool> forget_share_key(Store& store, std::string_view id, std::string_view key);
// An expired share whose objects could not be taken down (keyring or bucket unreachable): why,
// while the row is still expired with this key.
CoreStatus note_takedown_failure(Store& store, std::string_view id, std::string_view key, std::string_view why);

// What stopping a share reads (trashed rows included).
struct StopShareRow {
  std::string sha256;
  std::optional<std::string> r2_key;
  std::string r2_state;
  std::optional<std::string> source;
  std::optional<std::string> shared_from_url;
  std::string rel_path;
};
CoreResult<std::optional<StopShareRow>> read_stop_share_row(Store& store, std::string_view id);
// -> local without expiry, unguarded (nothing of the row is in the bucket).
CoreStatus reset_share_unguarded(Store& store, std::string_view id);
// -> local without key or expiry while state and key are still the expected ones.
CoreResult<bool> reset_share_guarded(Store& store, std::string_view id, std::string_view state,
                                     const std::optional<std::string>& key);

// share_media: a new time to live for a synced share (none: keep until revoked), or the start of
// an upload under `key`. `days_modifier` is the SQLite modifier "+N days".
CoreStatus retime_share(Store& store, std::string_view id, std::optional<std::int64_t> days,
                        const std::optional<std::string>& days_modifier);
CoreStatus start_share_upload(Store& store, std::string_view id, std::string_view key,
                              std::optional<std::int64_t> days, const std::optional<std::string>& days_modifier);

// Live rows whose state is neither local nor remote-only.
CoreResult<std::vector<ShareRow>> list_share_rows(Store& store);

}  // namespace quorvane::core
