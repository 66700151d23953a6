#pragma once
// The fixed index of every command the front end can invoke: its name, whether its body
// runs inside the dispatcher call (sync) or as a task (async), and the subsystem that owns it.
// The front end's `CommandName` type is generated from this table (tools/ipc_contract_ts.cpp),
// so a row renamed here fails the front end's type-check wherever the old name is still used.
#include <span>
#include <string_view>

#include "ipc/subsystem.hpp"

namespace quorvane::ipc {

enum class CommandKind { Sync, Async };

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
  Subsystem owner;
};

std::span<const CommandInfo> command_index();

// Exact, case-sensitive lookup: lengths first, bytes only for names of the same length.
const CommandInfo* find_command(std::string_view name);

// Calls the windowed shell answers itself, before the dispatcher sees them.
inline constexpr std::string_view kOpenDialogCommand = "plugin:dialog|open";
// {width, height} in points: resizes the calling window (a view that follows its content).
inline constexpr std::string_view kSetWindowSizeCommand = "plugin:window|set_size";
// {x, y} in points: moves the calling window there (an overlay the user drags by its page).
inline constexpr std::string_view kSetWindowPositionCommand = "plugin:window|set_position";
std::span<const std::string_view> shell_commands();

}  // namespace quorvane::ipc
