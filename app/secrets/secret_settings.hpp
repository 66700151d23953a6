#pragma once
// Settings whose values are secrets: kept in the desktop keyring under their settings key, never
// in `app_meta`. A value that an earlier version left as an `app_meta` row is moved into the
// keyring the first time it is read or written, and the row is deleted; when no keyring answers,
// the move fails with an "io: " error and the row stays as it was, so the secret is never copied
// anywhere else in the clear.
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.hpp"
#include "core/store.hpp"

namespace quorvane::secrets {

// What a settings page is shown in a secret's place when the keyring could not be read: whether
// one is stored is not known, so it is never shown as not set. Sent back, it keeps what is stored.
inline constexpr std::string_view kUnreadableSecretMarker = "(the keyring could not be read)";

// None when neither the keyring nor an old row holds a value.
core::CoreResult<std::optional<std::string>> read_setting_secret(core::Store& store, std::string_view key);
// Stores the value in the keyring, then deletes an old row of the key.
core::CoreStatus write_setting_secret(core::Store& store, std::string_view key, std::string_view value);
// Forgets the value: the keyring item and an old row.
core::CoreStatus remove_setting_secret(core::Store& store, std::string_view key);

}  // namespace quorvane::secrets
