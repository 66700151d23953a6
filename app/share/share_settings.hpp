#pragma once
// The eight share settings: where shared items go and under which name they are shared. Six are
// plain `app_meta` rows; the two secrets (`r2_secret_access_key`, `worker_token`) live only in
// the desktop keyring. Values are stored exactly as given: nothing is trimmed or checked here
// (the transport decides whether they add up to a configuration).
//
// A secret still found as an `app_meta` row is moved into the keyring the first time it is read
// or stored, and the row is deleted; when no keyring answers, the move fails with an "io: "
// error and the row stays as it was, so the secret is never copied anywhere else in the clear.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "commands/json_forms/settings_forms.hpp"
#include "core/core_error.hpp"
#include "core/store.hpp"

namespace quorvane::share {

// The record the settings screen reads and writes.
using Settings = json_forms::Settings;

// One setting: its storage key and the member that carries it, in the record's order.
struct SettingField {
  std::string_view key;
  std::string Settings::*member;
  bool secret;
};

inline constexpr std::array<SettingField, 8> kShareSettingFields = {{
    {"r2_endpoint", &Settings::r2Endpoint, false},
    {"r2_bucket", &Settings::r2Bucket, false},
    {"r2_access_key_id", &Settings::r2AccessKeyId, false},
    {"r2_secret_access_key", &Settings::r2SecretAccessKey, true},
    {"r2_public_base_url", &Settings::r2PublicBaseUrl, false},
    {"worker_url", &Settings::workerUrl, false},
    {"worker_token", &Settings::workerToken, true},
    {"share_sharer_name", &Settings::sharerName, false},
}};

bool is_secret_setting(std::string_view key);

// None when the setting was never stored.
core::CoreResult<std::optional<std::string>> read_share_setting(core::Store& store, std::string_view key);
core::CoreStatus write_share_setting(core::Store& store, std::string_view key, std::string_view value);

// Reads the eight keys in order (never stored reads as ""); the first error ends the load.
core::CoreResult<Settings> load_share_settings(core::Store& store);
// Writes the eight keys together: the six plain ones in one transaction, the two secrets in the
// keyring, put back as they were when the rest fails; a failure leaves the settings as they were.
core::CoreStatus store_share_settings(core::Store& store, const Settings& settings);

// What the page sees of a stored secret: this marker, never the secret. A settings record saved
// back with the marker in a secret's place keeps the stored secret.
inline constexpr std::string_view kStoredSecretMarker = "(stored in the keyring)";

// The settings as the page sees them: each stored secret as the marker, each secret the keyring
// could not be read for as secrets::kUnreadableSecretMarker (never as not set).
core::CoreResult<Settings> load_settings_for_page(core::Store& store);
// Stores a record from the page as store_share_settings does, all or nothing: a secret given as
// the marker is left as it is.
core::CoreStatus store_settings_from_page(core::Store& store, const Settings& settings);

// Moves both secrets out of `app_meta` if rows for them are there (run once at start-up).
core::CoreStatus move_share_secrets_to_keyring(core::Store& store);

}  // namespace quorvane::share
