#pragma once
// The fixed index of every command the front end can invoke: its name, whether its body
// runs inside the dispatcher call (sync) or as a task (async), and the subsystem that owns it.
#include <span>
#include <string_view>

namespace quorvane::commands {

enum class CommandKind { Sync, Async };

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
  int owner;  // subsystem number, 1..12
};

std::span<const CommandInfo> command_index();

// Exact, case-sensitive lookup: lengths first, bytes only for names of the same length.
const CommandInfo* find_command(std::string_view name);

}  // namespace quorvane::commands
