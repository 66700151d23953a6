#include "commands/window_commands.hpp"

#include "commands/replies.hpp"
#include "shell/main_window.hpp"

namespace quorvane::commands {

namespace {

Reply show_main_window(CommandContext& ctx) {
  shell::show_main_window(ctx.app());
  return nullptr;
}

Reply open_library(CommandContext& ctx) {
  shell::focus_main_window(ctx.app());
  return nullptr;
}

}  // namespace

void register_window_commands(Dispatcher& dispatcher) {
  dispatcher.add("show_main_window", show_main_window);
  dispatcher.add("open_library", open_library);
}

}  // namespace quorvane::commands
