#include "enrich/engine_settings.hpp"

#include <utility>
#include <vector>

#include "core/unicode_case.hpp"
#include "runtime/log.hpp"
#include "secrets/keyring.hpp"
#include "secrets/secret_settings.hpp"

namespace quorvane::enrich {
namespace {

std::string read_key(core::Store& store, std::string_view setting) {
  auto value = secrets::read_setting_secret(store, setting);
  if (!value) {
    logging::log(logging::Area::Enrich, "the API key `{}` could not be read: {}", setting, value.error().text());
    return {};
  }
  return value->value_or("");
}

// Stores a key as the page sent it, without surrounding white space (a pasted key often brings
// some, and a provider that echoes the key back echoes it trimmed): the marker keeps the stored
// key, the empty text forgets it.
Status store_key(core::Store& store, std::string_view setting, std::string_view typed) {
  if (typed == kStoredKeyMarker || typed == secrets::kUnreadableSecretMarker) return {};
  const std::string_view given = core::trim_unicode_white_space(typed);
  if (given.empty()) {
    // Without a keyring nothing can be held there; an old row is still cleared.
    (void)secrets::remove_secret(setting);
    if (auto cleared = core::delete_meta(store, setting); !cleared) return fail(cleared.error().text());
    return {};
  }
  if (auto stored = secrets::write_setting_secret(store, setting, given); !stored) return fail(stored.error().text());
  return {};
}

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode_white_space(text)); }

std::string key_for_page(core::Store& store, std::string_view setting) {
  auto value = secrets::read_setting_secret(store, setting);
  if (!value) {
    logging::log(logging::Area::Enrich, "the API key `{}` could not be read: {}", setting, value.error().text());
    return std::string(secrets::kUnreadableSecretMarker);
  }
  return value->value_or("").empty() ? std::string() : std::string(kStoredKeyMarker);
}

}  // namespace

Result<core::EngineConfig> load_engine_config(core::Store& store) {
  auto config = core::load_engine_settings(store);
  if (!config) return fail(config.error().text());
  config->anthropicApiKey = read_key(store, core::kAnthropicApiKeySetting);
  config->cloudApiKey = read_key(store, core::kCloudApiKeySetting);
  return std::move(*config);
}

Result<core::SttConfig> load_stt_config(core::Store& store) {
  auto config = core::load_stt_settings(store);
  if (!config) return fail(config.error().text());
  config->cloud.apiKey = read_key(store, core::kSttApiKeySetting);
  return std::move(*config);
}

Status save_engine_config(core::Store& store, const core::EngineConfig& config) {
  if (auto stored = store_key(store, core::kAnthropicApiKeySetting, config.anthropicApiKey); !stored) return stored;
  if (auto stored = store_key(store, core::kCloudApiKeySetting, config.cloudApiKey); !stored) return stored;
  auto saved = core::store_meta_values(store, {
                                                  {"enrich_engine", config.engine},
                                                  {"enrich_claude_auth_mode", config.claudeAuthMode},
                                                  {"enrich_path_claude", trimmed(config.cliPaths.claude)},
                                                  {"enrich_path_codex", trimmed(config.cliPaths.codex)},
                                                  {"enrich_path_gemini", trimmed(config.cliPaths.gemini)},
                                                  {"enrich_cloud_provider", config.cloudProvider},
                                                  {"enrich_cloud_base_url", config.cloudBaseUrl},
                                                  {"enrich_cloud_model", config.cloudModel},
                                                  {"enrich_auto_summarize", config.autoSummarize ? "true" : "false"},
                                              });
  if (!saved) return fail(saved.error().text());
  return {};
}

Status save_stt_config(core::Store& store, const core::SttConfig& config) {
  if (auto stored = store_key(store, core::kSttApiKeySetting, config.cloud.apiKey); !stored) return stored;
  auto saved = core::store_meta_values(store, {
                                                  {"stt_backend", config.backend},
                                                  {"stt_cloud_base_url", config.cloud.baseUrl},
                                                  {"stt_cloud_model", config.cloud.model},
                                              });
  if (!saved) return fail(saved.error().text());
  return {};
}

Result<core::EngineConfig> load_engine_config_for_page(core::Store& store) {
  auto config = core::load_engine_settings(store);
  if (!config) return fail(config.error().text());
  config->anthropicApiKey = key_for_page(store, core::kAnthropicApiKeySetting);
  config->cloudApiKey = key_for_page(store, core::kCloudApiKeySetting);
  return std::move(*config);
}

Result<core::SttConfig> load_stt_config_for_page(core::Store& store) {
  auto config = core::load_stt_settings(store);
  if (!config) return fail(config.error().text());
  config->cloud.apiKey = key_for_page(store, core::kSttApiKeySetting);
  return std::move(*config);
}

std::string key_from_argument(core::Store& store, std::string_view setting, std::string_view given) {
  if (given == kStoredKeyMarker || given == secrets::kUnreadableSecretMarker) return read_key(store, setting);
  return std::string(given);
}

}  // namespace quorvane::enrich
