#pragma once
#include "commands/dispatcher.hpp"

namespace quorvane::cloud {

// connect_cloudflare, start_provisioning, b2_start_provisioning, the four onboarding state
// commands and open_external.
void register_cloud_commands(commands::Dispatcher& dispatcher);

}  // namespace quorvane::cloud
