#pragma once
#include "commands/dispatcher.hpp"

namespace quorvane::enrich {

// get_engine_config, save_engine_config, get_stt_config, save_stt_config.
void register_settings_commands(commands::Dispatcher& dispatcher);

}  // namespace quorvane::enrich
