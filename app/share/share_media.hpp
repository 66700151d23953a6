#pragma once
// Starting a share (or giving a finished one a new time to live) and listing this device's
// shares. The upload itself and the re-publication of a re-timed manifest run on sharing's own
// threads.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/store.hpp"
#include "share/share_state.hpp"
#include "shell/shell.hpp"

namespace quorvane::share {

// `ttl_days`: none gives 7 days; 0 or less keeps the share until it is revoked.
core::CoreResult<ShareInfo> share_media(shell::Shell& app, core::Store& store, std::string_view id,
                                        std::optional<std::int64_t> ttl_days);

core::CoreResult<std::vector<ShareInfo>> list_shares(core::Store& store);

}  // namespace quorvane::share
