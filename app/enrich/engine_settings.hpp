#pragma once
// The enrichment engine and speech-to-text settings with their API keys.
//
// Contract:
// - Plain settings are `app_meta` rows (core/settings.hpp); the three API keys live only in the
//   desktop keyring (secrets/secret_settings.hpp). A key that an earlier version stored as a row
//   moves into the keyring the first time it is read, and the row is deleted.
// - Nothing is cached: every reader loads afresh, so a save takes effect at the next read.
// - A keyring that cannot be read leaves that key empty (and says so on standard error), so the
//   other settings, and everything the local engine does, keep working without one.
// - Replies to the page never carry a key: a stored key shows as kStoredKeyMarker, and a save that
//   gives the marker back keeps the stored key. Keys are stored trimmed; an empty key removes
//   the stored one.
// - A save writes the keys first (a keyring failure ends it before anything else is written), then
//   every other setting in one transaction.
#include <string>
#include <string_view>

#include "core/settings.hpp"
#include "core/store.hpp"
#include "runtime/result.hpp"

namespace quorvane::enrich {

// Eight bullets: no API key contains them, so a save can tell the stand-in from a typed key.
inline constexpr std::string_view kStoredKeyMarker =
    "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// The settings with their keys; a store error is the store's text.
Result<core::EngineConfig> load_engine_config(core::Store& store);
Result<core::SttConfig> load_stt_config(core::Store& store);

// The three tool paths are trimmed; every other text is stored as given.
Status save_engine_config(core::Store& store, const core::EngineConfig& config);
Status save_stt_config(core::Store& store, const core::SttConfig& config);

// The settings for the page: each stored key as the marker, a key the keyring could not be read
// for as secrets::kUnreadableSecretMarker (never as not set). Saved back, both keep the key.
Result<core::EngineConfig> load_engine_config_for_page(core::Store& store);
Result<core::SttConfig> load_stt_config_for_page(core::Store& store);

// A key as a command received it: either marker stands for the stored key of that setting.
std::string key_from_argument(core::Store& store, std::string_view setting, std::string_view given);

}  // namespace quorvane::enrich
