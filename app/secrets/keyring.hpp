#pragma once
// Secrets in the desktop keyring (the Secret Service, through libsecret), one item per key.
// Secrets are kept nowhere else: when no keyring answers, reads and writes fail with a clear
// error and nothing is written anywhere in the clear. Values never appear in an error text.
//
// Blocking calls over D-Bus; safe from any thread. A call that loses the keyring daemon (it was
// restarted) is made once more on a fresh connection before it fails.
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace quorvane::secrets {

// Absent when the keyring holds no item for the key.
Result<std::optional<std::string>> read_secret(std::string_view key);
// Creates or replaces the item; its label names the key, never the value.
Status write_secret(std::string_view key, std::string_view value);
// Removing an absent item succeeds.
Status remove_secret(std::string_view key);

}  // namespace quorvane::secrets
