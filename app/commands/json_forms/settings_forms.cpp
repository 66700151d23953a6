#include "commands/json_forms/settings_forms.hpp"

namespace quorvane::json_forms {

namespace {

// The reading side of core::EngineConfig and core::SttConfig, with enumerations in place of
// the names the store keeps.
struct EngineConfigFields {
  EngineKind engine = EngineKind::Local;
  ClaudeAuthMode claudeAuthMode = ClaudeAuthMode::Subscription;
  std::string anthropicApiKey;
  core::CliPaths cliPaths;
  CloudProvider cloudProvider = CloudProvider::Anthropic;
  std::string cloudBaseUrl;
  std::string cloudApiKey;
  std::string cloudModel;
  bool autoSummarize = false;
};

struct SttConfigFields {
  SttBackend backend = SttBackend::Local;
  core::SttCloudConfig cloud;
};

const RecordReader<EngineConfigFields>& record_reader(std::type_identity<EngineConfigFields>) {
  static const auto reader = RecordReader<EngineConfigFields>("EngineConfig")
                                 .short_array_names_the_missing_field()
                                 .field("engine", &EngineConfigFields::engine)
                                 .field("claudeAuthMode", &EngineConfigFields::claudeAuthMode)
                                 .field("anthropicApiKey", &EngineConfigFields::anthropicApiKey)
                                 .field("cliPaths", &EngineConfigFields::cliPaths, core::CliPaths{})
                                 .field("cloudProvider", &EngineConfigFields::cloudProvider, CloudProvider::Anthropic)
                                 .field("cloudBaseUrl", &EngineConfigFields::cloudBaseUrl, "")
                                 .field("cloudApiKey", &EngineConfigFields::cloudApiKey, "")
                                 .field("cloudModel", &EngineConfigFields::cloudModel, "")
                                 .field("autoSummarize", &EngineConfigFields::autoSummarize, false);
  return reader;
}

const RecordReader<SttConfigFields>& record_reader(std::type_identity<SttConfigFields>) {
  static const auto reader = RecordReader<SttConfigFields>("SttConfig")
                                 .short_array_names_the_missing_field()
                                 .field("backend", &SttConfigFields::backend)
                                 .field("cloud", &SttConfigFields::cloud, core::SttCloudConfig{});
  return reader;
}

}  // namespace

const EnumTable<EngineKind>& enum_table(std::type_identity<EngineKind>) {
  static const EnumTable<EngineKind> table{{"local", EngineKind::Local},
                                           {"claude", EngineKind::Claude},
                                           {"codex", EngineKind::Codex},
                                           {"gemini", EngineKind::Gemini},
                                           {"cloud", EngineKind::Cloud}};
  return table;
}

const EnumTable<ClaudeAuthMode>& enum_table(std::type_identity<ClaudeAuthMode>) {
  static const EnumTable<ClaudeAuthMode> table{{"subscription", ClaudeAuthMode::Subscription},
                                               {"apiKey", ClaudeAuthMode::ApiKey}};
  return table;
}

const EnumTable<CloudProvider>& enum_table(std::type_identity<CloudProvider>) {
  static const EnumTable<CloudProvider> table{
      {"anthropic", CloudProvider::Anthropic}, {"openAi", CloudProvider::OpenAi}, {"custom", CloudProvider::Custom}};
  return table;
}

const EnumTable<SttBackend>& enum_table(std::type_identity<SttBackend>) {
  static const EnumTable<SttBackend> table{{"local", SttBackend::Local}, {"cloud", SttBackend::Cloud}};
  return table;
}

const RecordReader<Settings>& record_reader(std::type_identity<Settings>) {
  static const auto reader = RecordReader<Settings>("Settings")
                                 .short_array_names_the_missing_field()
                                 .field("r2Endpoint", &Settings::r2Endpoint)
                                 .field("r2Bucket", &Settings::r2Bucket)
                                 .field("r2AccessKeyId", &Settings::r2AccessKeyId)
                                 .field("r2SecretAccessKey", &Settings::r2SecretAccessKey)
                                 .field("r2PublicBaseUrl", &Settings::r2PublicBaseUrl)
                                 .field("workerUrl", &Settings::workerUrl)
                                 .field("workerToken", &Settings::workerToken)
                                 .field("sharerName", &Settings::sharerName);
  return reader;
}

const RecordReader<Exclusion>& record_reader(std::type_identity<Exclusion>) {
  // title takes its default like the others, so an array of two values reads.
  static const auto reader = RecordReader<Exclusion>("Exclusion")
                                 .short_array_names_the_missing_field()
                                 .field("bundleId", &Exclusion::bundleId, "")
                                 .field("app", &Exclusion::app)
                                 .field("title", &Exclusion::title, std::nullopt)
                                 .field("enabled", &Exclusion::enabled, true);
  return reader;
}

nlohmann::ordered_json settings_json(const Settings& settings) { return write_record(settings); }

nlohmann::ordered_json cli_paths_json(const core::CliPaths& paths) { return write_record(paths); }

nlohmann::ordered_json engine_config_json(const core::EngineConfig& config) {
  nlohmann::ordered_json out;
  out["engine"] = config.engine;
  out["claudeAuthMode"] = config.claudeAuthMode;
  out["anthropicApiKey"] = config.anthropicApiKey;
  out["cliPaths"] = cli_paths_json(config.cliPaths);
  out["cloudProvider"] = config.cloudProvider;
  out["cloudBaseUrl"] = config.cloudBaseUrl;
  out["cloudApiKey"] = config.cloudApiKey;
  out["cloudModel"] = config.cloudModel;
  out["autoSummarize"] = config.autoSummarize;
  return out;
}

nlohmann::ordered_json stt_cloud_config_json(const core::SttCloudConfig& cloud) { return write_record(cloud); }

nlohmann::ordered_json stt_config_json(const core::SttConfig& config) {
  nlohmann::ordered_json out;
  out["backend"] = config.backend;
  out["cloud"] = stt_cloud_config_json(config.cloud);
  return out;
}

nlohmann::ordered_json exclusion_json(const Exclusion& exclusion) { return write_record(exclusion); }

nlohmann::ordered_json exclusions_json(const std::vector<Exclusion>& exclusions) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& exclusion : exclusions) out.push_back(exclusion_json(exclusion));
  return out;
}

}  // namespace quorvane::json_forms

namespace quorvane::core {

void to_json(nlohmann::ordered_json& out, const EngineConfig& config) { out = json_forms::engine_config_json(config); }
void to_json(nlohmann::ordered_json& out, const SttConfig& config) { out = json_forms::stt_config_json(config); }

const RecordReader<CliPaths>& record_reader(std::type_identity<CliPaths>) {
  static const auto reader = RecordReader<CliPaths>("CliPaths")
                                 .short_array_names_the_missing_field()
                                 .field("claude", &CliPaths::claude)
                                 .field("codex", &CliPaths::codex)
                                 .field("gemini", &CliPaths::gemini);
  return reader;
}

const RecordReader<SttCloudConfig>& record_reader(std::type_identity<SttCloudConfig>) {
  static const auto reader = RecordReader<SttCloudConfig>("SttCloudConfig")
                                 .short_array_names_the_missing_field()
                                 .field("baseUrl", &SttCloudConfig::baseUrl)
                                 .field("apiKey", &SttCloudConfig::apiKey)
                                 .field("model", &SttCloudConfig::model);
  return reader;
}

}  // namespace quorvane::core

namespace quorvane::strict_json {

using json_forms::enum_name;

std::string Decoder<core::EngineConfig>::expected() { return "struct EngineConfig"; }
std::string Decoder<core::EngineConfig>::ts() { return Decoder<json_forms::EngineConfigFields>::ts(); }

Status Decoder<core::EngineConfig>::decode(const Json& value, core::EngineConfig& out, const Context& context) {
  json_forms::EngineConfigFields fields;
  if (auto decoded = Decoder<json_forms::EngineConfigFields>::decode(value, fields, context); !decoded) return decoded;
  out = core::EngineConfig{std::string(enum_name(fields.engine)),
                           std::string(enum_name(fields.claudeAuthMode)),
                           std::move(fields.anthropicApiKey),
                           std::move(fields.cliPaths),
                           std::string(enum_name(fields.cloudProvider)),
                           std::move(fields.cloudBaseUrl),
                           std::move(fields.cloudApiKey),
                           std::move(fields.cloudModel),
                           fields.autoSummarize};
  return {};
}

std::string Decoder<core::SttConfig>::expected() { return "struct SttConfig"; }
std::string Decoder<core::SttConfig>::ts() { return Decoder<json_forms::SttConfigFields>::ts(); }

Status Decoder<core::SttConfig>::decode(const Json& value, core::SttConfig& out, const Context& context) {
  json_forms::SttConfigFields fields;
  if (auto decoded = Decoder<json_forms::SttConfigFields>::decode(value, fields, context); !decoded) return decoded;
  out = core::SttConfig{std::string(enum_name(fields.backend)), std::move(fields.cloud)};
  return {};
}

}  // namespace quorvane::strict_json
