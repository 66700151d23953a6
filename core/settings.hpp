#pragma once
// Settings and one-time flags: text values under text keys in `app_meta`, and the two readers
// that turn groups of keys into the speech-to-text and enrichment settings records.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core_error.hpp"
#include "core/store.hpp"

namespace quorvane::core {

// Read-only connection. Absent when the key was never written.
CoreResult<std::optional<std::string>> get_meta(Store& store, std::string_view key);
CoreResult<std::string> get_meta_or_empty(Store& store, std::string_view key);
// Write connection; creates or replaces the value in one statement.
CoreStatus set_meta(Store& store, std::string_view key, std::string_view value);
// Write connection; removing an absent key succeeds. What a delete removes is overwritten in the
// database file, and the write-ahead log emptied (a deleted row may be a secret of an older
// version).
CoreStatus delete_meta(Store& store, std::string_view key);

// Writes every (key, value) pair and deletes every key in `removed`, all in one transaction: a
// failure leaves every key as it was. Deleted rows are overwritten as by delete_meta.
CoreStatus store_meta_values(Store& store, const std::vector<std::pair<std::string_view, std::string>>& values,
                             const std::vector<std::string_view>& removed = {});

// Flags are tested for presence only. Used while the store is opened, on the write connection.
CoreResult<bool> meta_key_exists(sqlite::Database& write, std::string_view key);
CoreStatus mark_meta_flag(sqlite::Database& write, std::string_view key);

struct SttCloudConfig {
  std::string baseUrl;
  std::string apiKey;
  std::string model;
  bool operator==(const SttCloudConfig&) const = default;
};

struct SttConfig {
  std::string backend = "local";  // "local" or "cloud"
  SttCloudConfig cloud;
  bool operator==(const SttConfig&) const = default;
};

struct CliPaths {
  std::string claude;
  std::string codex;
  std::string gemini;
  bool operator==(const CliPaths&) const = default;
};

struct EngineConfig {
  std::string engine = "local";               // "local", "claude", "codex", "gemini", "cloud"
  std::string claudeAuthMode = "subscription";  // "subscription" or "apiKey"
  std::string anthropicApiKey;
  CliPaths cliPaths;
  std::string cloudProvider = "anthropic";  // "anthropic", "openAi", "custom"
  std::string cloudBaseUrl;
  std::string cloudApiKey;
  std::string cloudModel;
  bool autoSummarize = false;
  bool operator==(const EngineConfig&) const = default;
};

// The settings keys of the API keys. Their values live in the desktop keyring, not in `app_meta`
// (app/secrets), so the two loaders below leave the key members empty.
inline constexpr std::string_view kAnthropicApiKeySetting = "enrich_anthropic_api_key";
inline constexpr std::string_view kCloudApiKeySetting = "enrich_cloud_api_key";
inline constexpr std::string_view kSttApiKeySetting = "stt_cloud_api_key";

// The settings rows without the API keys (enrich/engine_settings.hpp adds those). Unknown texts
// of an enumerated setting give its default; the first failing read is returned.
CoreResult<SttConfig> load_stt_settings(Store& store);
CoreResult<EngineConfig> load_engine_settings(Store& store);

}  // namespace quorvane::core
