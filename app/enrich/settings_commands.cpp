#include "enrich/settings_commands.hpp"

#include "commands/json_forms/settings_forms.hpp"
#include "commands/replies.hpp"
#include "enrich/engine_settings.hpp"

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
  auto config = enrich::load_engine_config(store);
  if (!config) return fail(config.error());
  return json_forms::engine_config_json(with_keys_masked(std::move(*config)));
}

Reply save_engine_config(CommandContext&, core::Store& store, const EngineConfigArgs& args) {
  return null_or_text(enrich::save_engine_config(store, args.config));
}

Reply get_stt_config(CommandContext&, core::Store& store) {
  auto config = enrich::load_stt_config(store);
  if (!config) return fail(config.error());
  return json_forms::stt_config_json(with_keys_masked(std::move(*config)));
}

Reply save_stt_config(CommandContext&, core::Store& store, const SttConfigArgs& args) {
  return null_or_text(enrich::save_stt_config(store, args.config));
}

}  // namespace

void register_settings_commands(commands::Dispatcher& dispatcher) {
  dispatcher.add("get_engine_config", on_store(get_engine_config));
  dispatcher.add("save_engine_config", on_store(save_engine_config));
  dispatcher.add("get_stt_config", on_store(get_stt_config));
  dispatcher.add("save_stt_config", on_store(save_stt_config));
}

}  // namespace quorvane::enrich
