#pragma once
// Stopping a share: the objects it put into the bucket come down and the row goes back to
// `local`. Guarded by the state and key read first, retried three times when an upload keeps
// moving the row. Objects named after the content stay while another row holds a live share of
// the same bytes (that share, or the stream of an offloaded copy, still needs them).
#include <string_view>

#include "core/core_error.hpp"
#include "core/store.hpp"
#include "share/share_state.hpp"
#include "shell/shell.hpp"

namespace quorvane::share {

// `refuse_only_copy`: fail instead of deleting the bucket copy of an offloaded item (its only one).
core::CoreStatus stop_share(core::Store& store, std::string_view media_id, bool refuse_only_copy);

// stop_share with the only-copy refusal, then "library:changed" ("share-revoked"); answers the
// item with state "local" and no links.
core::CoreResult<ShareInfo> revoke_media_share(shell::Shell& app, core::Store& store, std::string_view media_id);

// The first phase of a permanent delete: when sharing is configured, the share comes down (an
// offloaded copy included); any failure but a missing row refuses the delete. When the settings
// can't be read (no keyring answers), an item with objects in the bucket is refused too, with
// the reason; one with nothing published is let through.
core::CoreStatus take_down_share_before_delete(core::Store& store, std::string_view media_id);

}  // namespace quorvane::share
