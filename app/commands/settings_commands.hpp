#pragma once
#include "commands/dispatcher.hpp"

namespace quorvane::commands {

// set_capture_prefs.
void register_settings_commands(Dispatcher& dispatcher);

}  // namespace quorvane::commands
