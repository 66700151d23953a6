#pragma once
// Sharing's side of the agent tools share_media, revoke_share and add_shared_link: the bodies,
// offered as managed state to the tool server, which reads and checks the tool arguments by its
// own rules (ttlDays first) and writes the replies in its own form. While no tool server is
// built, nothing looks the service up.
#include <cstdint>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"
#include "shell/shell.hpp"

namespace quorvane::share {

struct ShareTools {
  using Reply = Result<nlohmann::ordered_json>;
  // The share status {id, state, url, pageUrl, expiresAt}; 0 or less days keeps the link until
  // it is revoked. Emits "library:changed" ("share-state").
  std::function<Reply(std::string_view media_id, std::int64_t ttl_days)> share_media;
  // The share status with state "local"; emits "share-revoked".
  std::function<Reply(std::string_view media_id)> revoke_share;
  // The new or existing media item; emits "shared-import".
  std::function<Reply(std::string_view url)> add_shared_link;
};

// The bodies over the library that is managed state of `app` when they are called.
ShareTools share_tools(shell::Shell& app);

}  // namespace quorvane::share
