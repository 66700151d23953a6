#include "enrich/settings_commands.hpp"

#include "commands/json_forms/settings_forms.hpp"
#include "commands/replies.hpp"
#include "enrich/cli_detection.hpp"
#include "enrich/cloud_engine.hpp"
#include "enrich/engine_settings.hpp"
#include "enrich/enrichment_run.hpp"

namespace quorvane::enrich {
namespace {

using commands::CommandContext;
using commands::null_or_text;
using commands::on_store;
using commands::Reply;

struct EngineConfigArgs {
  core::EngineConfig config;
};
const auto& record_reader(std::type_identity<EngineConfigArgs>) {
  static const auto reader =
      RecordReader<EngineConfigArgs>("EngineConfigArgs").field("config", &EngineConfigArgs::config);
  return reader;
}

struct SttConfigArgs {
  core::SttConfig config;
};
const auto& record_reader(std::type_identity<SttConfigArgs>) {
  static const auto reader = RecordReader<SttConfigArgs>("SttConfigArgs").field("config", &SttConfigArgs::config);
  return reader;
}

Reply get_engine_config(CommandContext&, core::Store& store) {
  auto config = enrich::load_engine_config_for_page(store);
  if (!config) return fail(config.error());
  return json_forms::engine_config_json(*config);
}

Reply save_engine_config(CommandContext&, core::Store& store, const EngineConfigArgs& args) {
  return null_or_text(enrich::save_engine_config(store, args.config));
}

Reply get_stt_config(CommandContext&, core::Store& store) {
  auto config = enrich::load_stt_config_for_page(store);
  if (!config) return fail(config.error());
  return json_forms::stt_config_json(*config);
}

Reply save_stt_config(CommandContext&, core::Store& store, const SttConfigArgs& args) {
  return null_or_text(enrich::save_stt_config(store, args.config));
}

// The provider endpoints of this process (tests point them at loopback fakes).
CloudOptions cloud_options(CommandContext& ctx) {
  auto options = ctx.app().state().get<EngineRunOptions>();
  return options ? options->cloud : CloudOptions{};
}

Reply key_check_reply(const providers::ProviderResult<void>& checked) {
  if (!checked) return fail(providers::format_provider_error(checked.error()));
  return nullptr;
}

// Keys typed on the page are checked as typed; the stored-key marker stands for the stored key.
Reply validate_cloud_key(CommandContext& ctx, core::Store& store, const EngineConfigArgs& args) {
  core::EngineConfig config = args.config;
  config.cloudApiKey = key_from_argument(store, core::kCloudApiKeySetting, config.cloudApiKey);
  return key_check_reply(list_cloud_models(config, cloud_options(ctx)));
}

Reply validate_stt_key(CommandContext& ctx, core::Store& store, const SttConfigArgs& args) {
  core::SttConfig config = args.config;
  config.cloud.apiKey = key_from_argument(store, core::kSttApiKeySetting, config.cloud.apiKey);
  return key_check_reply(list_cloud_models(stt_key_check_config(config), cloud_options(ctx)));
}

Reply detect_engines(CommandContext& ctx) {
  core::CliPaths paths;
  if (auto store = commands::store_of(ctx)) {
    if (auto config = core::load_engine_settings(**store)) paths = config->cliPaths;
  }
  auto rows = nlohmann::ordered_json::array();
  for (const CliEngine engine : {CliEngine::Claude, CliEngine::Codex, CliEngine::Gemini}) {
    const CliEngineStatus status = resolve_cli_engine(engine, paths);
    rows.push_back({{"kind", cli_engine_name(engine)},
                    {"installed", status.installed},
                    {"version", status.version ? nlohmann::ordered_json(*status.version) : nlohmann::ordered_json()},
                    {"path", status.path ? nlohmann::ordered_json(*status.path) : nlohmann::ordered_json()}});
  }
  return rows;
}

}  // namespace

void register_settings_commands(commands::Dispatcher& dispatcher) {
  dispatcher.add("get_engine_config", on_store(get_engine_config));
  dispatcher.add("save_engine_config", on_store(save_engine_config));
  dispatcher.add("get_stt_config", on_store(get_stt_config));
  dispatcher.add("save_stt_config", on_store(save_stt_config));
  dispatcher.add_blocking("validate_cloud_key", on_store(validate_cloud_key));
  dispatcher.add_blocking("validate_stt_key", on_store(validate_stt_key));
  dispatcher.add_blocking("detect_engines", detect_engines);
}

}  // namespace quorvane::enrich
