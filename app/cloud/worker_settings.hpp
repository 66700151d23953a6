#pragma once
// The share settings a Cloudflare provisioning reads and writes: the Worker token saved by an
// earlier run (reused so links keep working), and the three Worker settings saved together once
// the smoke test has passed; the other five settings are kept as they were.
#include <string>
#include <string_view>

#include "cloud/cf_api.hpp"
#include "core/store.hpp"

namespace quorvane::cloud {

// The saved token, "" when none; SettingsFailed with the store's text when it can't be read.
ProvisionResult<std::string> read_saved_worker_token(core::Store& store);

// SettingsFailed with the store's text when the settings can't be loaded or saved; a failed
// save leaves every setting as it was.
ProvisionResult<void> persist_worker_settings(core::Store& store, std::string_view worker_url, std::string_view token,
                                              std::string_view public_base_url);

}  // namespace quorvane::cloud
