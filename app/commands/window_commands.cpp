#include "commands/window_commands.hpp"

#include "shell/main_window.hpp"

namespace quorvane::commands {

void register_window_commands(Dispatcher& dispatcher) {
  dispatcher.add("show_main_window", [](CommandContext& ctx) -> Result<nlohmann::ordered_json> {
    shell::show_main_window(ctx.app());
    return nullptr;
  });
  dispatcher.add("open_library", [](CommandContext& ctx) -> Result<nlohmann::ordered_json> {
    shell::focus_main_window(ctx.app());
    return nullptr;
  });
}

}  // namespace quorvane::commands
