#pragma once
// The share commands: share_media, revoke_share, list_shares, add_shared_link,
// fetch_shared_bytes, offload_media, check_shared_alive, get_settings and save_settings.
#include <memory>

#include "commands/dispatcher.hpp"
#include "share/share_hosts.hpp"

namespace quorvane::share {

// How sharing reaches other people's hosts; managed state registered by the subsystem record.
struct ShareNetwork {
  HostResolver resolver = system_resolver();
};

void register_share_commands(commands::Dispatcher& dispatcher);

}  // namespace quorvane::share
