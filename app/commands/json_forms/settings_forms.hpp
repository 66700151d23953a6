#pragma once
// The settings records as the settings screens read and write them: the sharing settings,
// the enrichment engine, speech-to-text, and the applications left out of recordings.
//
// Writers give every key in its fixed order (absent values as null); where a record is declared
// for reading, its writer is the same declaration (write_record). Readers take an object
// (unlisted keys ignored, a listed key given twice refused) or an array of the values in key
// order, where trailing values with a default may be left out.
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/json_forms/enum_forms.hpp"
#include "core/settings.hpp"
#include "runtime/strict_json.hpp"

namespace quorvane::json_forms {

// The sharing settings; an unset one is the empty text.
struct Settings {
  std::string r2Endpoint;
  std::string r2Bucket;
  std::string r2AccessKeyId;
  std::string r2SecretAccessKey;
  std::string r2PublicBaseUrl;
  std::string workerUrl;
  std::string workerToken;
  std::string sharerName;
  bool operator==(const Settings&) const = default;
};

// One application left out of screen recordings.
struct Exclusion {
  std::string bundleId;
  std::string app;
  std::optional<std::string> title;
  bool enabled = true;
  bool operator==(const Exclusion&) const = default;
};

// The enumerated settings, as the store keeps them in core::EngineConfig and core::SttConfig.
enum class EngineKind { Local, Claude, Codex, Gemini, Cloud };
enum class ClaudeAuthMode { Subscription, ApiKey };
enum class CloudProvider { Anthropic, OpenAi, Custom };
enum class SttBackend { Local, Cloud };

const EnumTable<EngineKind>& enum_table(std::type_identity<EngineKind>);
const EnumTable<ClaudeAuthMode>& enum_table(std::type_identity<ClaudeAuthMode>);
const EnumTable<CloudProvider>& enum_table(std::type_identity<CloudProvider>);
const EnumTable<SttBackend>& enum_table(std::type_identity<SttBackend>);

const RecordReader<Settings>& record_reader(std::type_identity<Settings>);
const RecordReader<Exclusion>& record_reader(std::type_identity<Exclusion>);

nlohmann::ordered_json settings_json(const Settings& settings);
nlohmann::ordered_json engine_config_json(const core::EngineConfig& config);
nlohmann::ordered_json cli_paths_json(const core::CliPaths& paths);
nlohmann::ordered_json stt_config_json(const core::SttConfig& config);
nlohmann::ordered_json stt_cloud_config_json(const core::SttCloudConfig& cloud);
nlohmann::ordered_json exclusion_json(const Exclusion& exclusion);
nlohmann::ordered_json exclusions_json(const std::vector<Exclusion>& exclusions);

}  // namespace quorvane::json_forms

namespace quorvane::core {
// The settings records as commands write them back (engine_config_json, stt_config_json).
void to_json(nlohmann::ordered_json& out, const EngineConfig& config);
void to_json(nlohmann::ordered_json& out, const SttConfig& config);
// All three paths (all three endpoint values) are required when the object is given.
const RecordReader<CliPaths>& record_reader(std::type_identity<CliPaths>);
const RecordReader<SttCloudConfig>& record_reader(std::type_identity<SttCloudConfig>);
}  // namespace quorvane::core

namespace quorvane::strict_json {

template <>
struct Decoder<json_forms::EngineKind> : json_forms::EnumForm<json_forms::EngineKind> {};
template <>
struct Decoder<json_forms::ClaudeAuthMode> : json_forms::EnumForm<json_forms::ClaudeAuthMode> {};
template <>
struct Decoder<json_forms::CloudProvider> : json_forms::EnumForm<json_forms::CloudProvider> {};
template <>
struct Decoder<json_forms::SttBackend> : json_forms::EnumForm<json_forms::SttBackend> {};

// The store keeps the enumerated values as their names; reading checks them as enumerations.
template <>
struct Decoder<core::EngineConfig> {
  static std::string expected();
  static std::string ts();
  static Status decode(const Json& value, core::EngineConfig& out, const Context& context);
};
template <>
struct Decoder<core::SttConfig> {
  static std::string expected();
  static std::string ts();
  static Status decode(const Json& value, core::SttConfig& out, const Context& context);
};

}  // namespace quorvane::strict_json
