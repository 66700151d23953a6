#pragma once
#include "commands/dispatcher.hpp"

namespace quorvane::commands {

// show_main_window and open_library.
void register_window_commands(Dispatcher& dispatcher);

}  // namespace quorvane::commands
