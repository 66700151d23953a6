#pragma once
// What the share onboarding screen keeps across launches, in two `app_meta` keys:
// `onboarding_dismissed` ("1" once skipped or finished) and `onboarding_checkpoint` (the page's
// opaque resume point as compact JSON; empty, blank or unreadable text means none). In the dry
// run nothing is read or written.
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/core_error.hpp"
#include "core/store.hpp"

namespace quorvane::cloud {

// {needsOnboarding, checkpoint}.
core::CoreResult<nlohmann::ordered_json> onboarding_state(core::Store& store, bool dry_run);
core::CoreStatus set_onboarding_checkpoint(core::Store& store, bool dry_run, const nlohmann::json& checkpoint);
core::CoreStatus clear_onboarding_checkpoint(core::Store& store, bool dry_run);
core::CoreStatus skip_onboarding(core::Store& store, bool dry_run);

// An URL whose first 8 bytes are exactly "https://"; anything else is not opened.
bool opens_externally(std::string_view url);

}  // namespace quorvane::cloud
