#include "share/share_stop.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/share_rows.hpp"
#include "share/share_objects.hpp"
#include "share/share_transport.hpp"
#include "shell/library_events.hpp"

namespace quorvane::share {

namespace {

bool has_local_file(const core::Store& store, std::string_view rel_path) {
  if (rel_path.empty()) return false;
  struct stat info {};
  return ::stat((store.media_root() / rel_path).c_str(), &info) == 0;
}

// Media object (when keyed), manifest, legacy page, DevTools log, poster; the first failure ends.
core::CoreStatus delete_share_objects(const ShareTransport& transport, std::string_view sha256,
                                      const std::optional<std::string>& key) {
  std::vector<std::string> keys;
  if (key) keys.push_back(*key);
  for (auto name : {manifest_object_key(sha256), legacy_page_object_key(sha256), devtools_object_key(sha256),
                    poster_object_key(sha256)}) {
    keys.push_back(std::move(name));
  }
  for (const auto& name : keys) {
    if (auto deleted = delete_object(transport, name); !deleted) return deleted;
  }
  return {};
}

// A take-down that failed for another reason than the network: the delete says which.
core::CoreError undeletable(const core::CoreError& why) {
  return transport_error(fmt::format("Couldn't stop the share, so nothing was deleted: {}", why.detail()));
}

}  // namespace

core::CoreStatus stop_share(core::Store& store, std::string_view media_id, bool refuse_only_copy) {
  auto read = core::read_stop_share_row(store, media_id);
  if (!read) return core::core_fail(read.error());
  if (!*read) return core::core_fail(core::CoreError::not_found(fmt::format("media item {} not found", media_id)));
  const core::StopShareRow& row = **read;
  if (!row.r2_key && row.r2_state != core::share_state::kExpired) return core::reset_share_unguarded(store, media_id);
  bool only_copy = row.r2_key && row.shared_from_url && row.source.value_or("") != "shared" &&
                   !has_local_file(store, row.rel_path);
  if (refuse_only_copy && only_copy) {
    return core::core_fail(core::CoreError(
        core::CoreError::Kind::InvalidShare,
        "This is the only copy of this recording. Keep a local copy before you stop sharing, or delete the "
        "recording outright."));
  }
  auto transport = load_share_transport(store);
  if (!transport) return core::core_fail(transport.error());
  std::string state = row.r2_state;
  std::optional<std::string> key = row.r2_key;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto shared = core::bytes_still_shared(store, row.sha256, media_id);
    if (!shared) return core::core_fail(shared.error());
    if (!*shared) {
      if (auto deleted = delete_share_objects(*transport, row.sha256, key); !deleted) return deleted;
    }
    auto reset = core::reset_share_guarded(store, media_id, state, key);
    if (!reset) return core::core_fail(reset.error());
    if (*reset) {
      // The public manifest may still speak of this row (its expiry, its title): written again
      // from the rows that keep the objects.
      if (*shared) return core::mark_shared_manifests_stale(store, row.sha256, media_id);
      return {};
    }
    // An upload moved the row since it was read: take down what it holds now.
    auto now = core::read_share_state(store, media_id);
    if (!now) return core::core_fail(now.error());
    if (!*now) return {};
    state = (*now)->r2_state;
    key = (*now)->r2_key;
  }
  return core::core_fail(transport_error("Couldn't stop the share, an upload kept re-publishing it. Please try again."));
}

core::CoreResult<ShareInfo> revoke_media_share(shell::Shell& app, core::Store& store, std::string_view media_id) {
  if (auto stopped = stop_share(store, media_id, true); !stopped) return core::core_fail(stopped.error());
  shell::emit_library_changed(app, "share-revoked");
  return ShareInfo{std::string(media_id), std::string(core::share_state::kLocal), std::nullopt, std::nullopt,
                   std::nullopt};
}

core::CoreStatus take_down_share_before_delete(core::Store& store, std::string_view media_id) {
  auto configured = share_configuration(store);
  if (!configured) {
    // A keyring that does not answer says nothing about the bucket: an item with objects out
    // there is kept, so its share is never left public with nothing to take it down.
    auto row = core::read_stop_share_row(store, media_id);
    if (!row) return core::core_fail(row.error());
    const bool published = *row && ((*row)->r2_key || (*row)->r2_state == core::share_state::kExpired);
    if (!published) return {};
    return core::core_fail(undeletable(configured.error()));
  }
  if (!*configured) return {};
  auto stopped = stop_share(store, media_id, false);
  if (stopped || stopped.error().kind() == core::CoreError::Kind::NotFound) return {};
  if (stopped.error().kind() != core::CoreError::Kind::Transport) return core::core_fail(undeletable(stopped.error()));
  return core::core_fail(transport_error("Couldn't stop the share, so nothing was deleted. Check your connection and try again."));
}

}  // namespace quorvane::share
