#pragma once
#include "commands/dispatcher.hpp"

namespace quorvane::commands {

// search_media: the library search without its vector leg.
void register_search_commands(Dispatcher& dispatcher);

}  // namespace quorvane::commands
