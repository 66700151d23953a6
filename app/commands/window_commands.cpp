#include "commands/window_commands.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "commands/replies.hpp"
#include "runtime/os_error.hpp"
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

// {"totalBytes": physical memory}, for the model choices that depend on it.
Reply system_memory(CommandContext&) {
  errno = 0;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) {
    return fail(fmt::format("sysconf(_SC_PHYS_PAGES) failed: {}", os_error_text(errno != 0 ? errno : EINVAL)));
  }
  nlohmann::ordered_json out;
  out["totalBytes"] = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  return out;
}

}  // namespace

void register_window_commands(Dispatcher& dispatcher) {
  dispatcher.add("show_main_window", show_main_window);
  dispatcher.add("open_library", open_library);
  dispatcher.add("system_memory", system_memory);
}

}  // namespace quorvane::commands
