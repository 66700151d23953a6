/*
 * Starts or re-times the share of an item and lists the shares of this device. share_media checks
 * the requested days and the sharing set-up first, then branches on the row's state: a synced
 * share gets its new expiry in the store and has its manifest published again in the background,
 * while any other state is recorded as an upload and handed on to be run. The reply therefore
 * describes the state just after the store write, not a finished upload. list_shares only reads
 * the store.
 */
#include "share/share_media.hpp"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/settings.hpp"
#include "core/share_rows.hpp"
#include "runtime/log.hpp"
#include "share/share_objects.hpp"
#include "share/share_refresh.hpp"
#include "share/share_transport.hpp"
#include "share/share_upload.hpp"
#include "shell/library_events.hpp"

namespace quorvane::share {

namespace {

bool has_local_file(const core::Store& store, const std::string& rel_path) {
  struct stat info {};
  // An empty path has to be ruled out first, since joined to the media root it would name the root
  // folder, which exists.
  return !rel_path.empty() && ::stat((store.media_root() / rel_path).c_str(), &info) == 0;
}

// Whether `days` from now is still a date the store can write (up to the end of the year 9999);
// past it the expiry would be stored as none, and the link would live until revoked.
bool expiry_fits(std::int64_t count) {
  // More days than lie between now and the year 9999 on any date this runs.
  if (count > 3'000'000) return false;
  // The bound above also keeps this addition within the range of the calendar types. It is
  // deliberately loose: from the year 2025, 3,000,000 days reach past the year 10000, and the year
  // test here refuses them.
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return std::chrono::year_month_day(today + std::chrono::days(count)).year() <= std::chrono::year(9999);
}

// The manifest of a re-timed share carries its new expiry.
void refresh_share_page(shell::Shell& app, const std::string& id) {
  // This runs on a sharing thread after share_media has returned, so there is no caller to tell: a
  // failure is only logged, and the new expiry stays in the store.
  auto state = app.state().get<core::AppState>();
  if (!state || !state->store) return;
  auto transport = load_share_transport(*state->store);
  // Both arms are a CoreStatus, so a transport that cannot be loaded and a failed publication end
  // in the same log line.
  core::CoreStatus published = transport ? publish_share_manifest(*state->store, *transport, id)
                                         : core::CoreStatus(core::core_fail(transport.error()));
  if (!published) logging::log(logging::Area::Tasks, "share-page refresh failed for {}: {}", id, published.error().text());
}

}  // namespace

core::CoreResult<ShareInfo> share_media(shell::Shell& app, core::Store& store, std::string_view id,
                                        std::optional<std::int64_t> ttl_days) {
  std::optional<std::int64_t> days = ttl_days.value_or(7);
  // From here on an empty `days` means no expiry: both 0 and -3 lead to it, while a missing
  // argument has already become 7.
  if (*days <= 0) days.reset();
  if (days && !expiry_fits(*days)) {
    return core::core_fail(core::CoreError(
        core::CoreError::Kind::InvalidShare,
        fmt::format("ttlDays {} is too many days: the link's expiry would fall after the year 9999. Give fewer days, "
                    "or 0 to keep the link until it is revoked.",
                    *days)));
  }
  // Loaded only to find out whether sharing can work at all; the transport is dropped again.
  // Failing here comes before any change to the row.
  if (auto transport = load_share_transport(store); !transport) return core::core_fail(transport.error());
  auto base = core::get_meta_or_empty(store, "r2_public_base_url");
  if (!base) return core::core_fail(base.error());
  std::optional<std::string> modifier;
  // An SQLite date modifier, "+30 days" for 30. It stays none together with `days`.
  if (days) modifier = fmt::format("+{} days", *days);

  auto read = core::read_share_row(store, id);
  if (!read) return core::core_fail(read.error());
  if (!*read) return core::core_fail(core::CoreError::not_found(fmt::format("media item {} not found", id)));
  const core::ShareRow& row = **read;
  std::string ext = share_extension(row.r2_key, row.rel_path, row.mime);
  std::string key = share_object_key(row.sha256, ext);
  ShareInfo info{std::string(id), row.r2_state, public_object_url(*base, key), share_page_url(*base, row.sha256, ext),
                 std::nullopt};
  if (row.r2_state == core::share_state::kSynced) {
    // With an expiry, the bucket copy goes away in the end. If it were the only copy, the
    // recording would go with it, so re-timing without an expiry is the one change allowed here.
    if (days && !has_local_file(store, row.rel_path)) {
      return core::core_fail(core::CoreError(
          core::CoreError::Kind::InvalidShare,
          "this recording has no copy on this device, so its share can't be given an expiry. Keep a local copy first."));
    }
    if (auto retimed = core::retime_share(store, id, days, modifier); !retimed) return core::core_fail(retimed.error());
  } else {
    if (!has_local_file(store, row.rel_path)) {
      return core::core_fail(core::CoreError::not_found(
          fmt::format("no local file for media item {} \u2014 keep a local copy before sharing it out", id)));
    }
    if (auto started = core::start_share_upload(store, id, key, days, modifier); !started) {
      return core::core_fail(started.error());
    }
    // `info` was filled from the row as it stood before the upload was recorded. The branch
    // further down relies on this new value.
    info.state = core::share_state::kUploading;
  }
  // Read back after the write, so the reply carries the expiry as stored.
  auto expires = store.write().with([&](sqlite::Database& db) { return core::read_share_expires_at(db, id); });
  if (!expires) return core::core_fail(expires.error());
  info.expiresAt = *expires;

  // `id` is only a view of the caller's text, and the thread may outlive this call, so it gets a
  // copy of its own.
  const std::string media_id(id);
  if (info.state == core::share_state::kSynced) {
    if (auto threads = app.state().get<ShareThreads>()) {
      threads->spawn([&app, media_id](std::stop_token) { refresh_share_page(app, media_id); });
    }
  } else {
    spawn_share_upload(app, media_id);
  }
  shell::emit_library_changed(app, "share-state");
  return info;
}

core::CoreResult<std::vector<ShareInfo>> list_shares(core::Store& store) {
  auto base = core::get_meta(store, "r2_public_base_url");
  if (!base) return core::core_fail(base.error());
  auto rows = core::list_share_rows(store);
  if (!rows) return core::core_fail(rows.error());
  std::vector<ShareInfo> out;
  for (const auto& row : *rows) {
    ShareInfo info{row.id, row.r2_state, std::nullopt, std::nullopt, row.share_expires_at, takedown_error_of(row)};
    // Without a public base the shares are still listed, only without links. The media URL also
    // needs the stored key, while the page link is built from the hash and extension alone.
    if (*base) {
      if (row.r2_key) info.url = public_object_url(**base, *row.r2_key);
      info.pageUrl = share_page_url(**base, row.sha256, share_extension(row.r2_key, row.rel_path, row.mime));
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace quorvane::share
