#pragma once
#include "commands/dispatcher.hpp"

namespace quorvane::commands {

// show_main_window, open_library and system_memory.
void register_window_commands(Dispatcher& dispatcher);

}  // namespace quorvane::commands
