#pragma once
// The fixed index of every command the front end can invoke: its name, whether its body
// runs inside the dispatcher call (sync) or as a task (async), the subsystem that owns it, and
// the shape of the value it answers (ipc/shape.hpp; "null" for a command that answers nothing).
// The front end's `CommandName` and `CommandReplies` types are generated from this table
// (tools/ipc_contract_ts.cpp), so a row renamed or a reply reshaped here fails the front end's
// type-check wherever the old form is still used; the dispatcher checks real replies against it
// where QUORVANE_CHECK_REPLIES is set (the test suites set it).
#include <optional>
#include <span>
#include <string_view>

#include "ipc/shape.hpp"
#include "ipc/subsystem.hpp"

namespace quorvane::ipc {

enum class CommandKind { Sync, Async };

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
  Subsystem owner;
  std::string_view reply;
};

std::span<const CommandInfo> command_index();

// Exact, case-sensitive lookup: lengths first, bytes only for names of the same length.
const CommandInfo* find_command(std::string_view name);

// Calls the windowed shell answers itself, before the dispatcher sees them.
inline constexpr std::string_view kOpenDialogCommand = "plugin:dialog|open";
// {width, height} in points: resizes the calling window (a view that follows its content).
inline constexpr std::string_view kSetWindowSizeCommand = "plugin:window|set_size";
// {grabX, grabY} in points from the calling window's top-left corner: moves the window so that
// this point of it lies under the pointer as the display server has it now (an overlay the user
// drags by its page; the page's own pointer coordinates lag while its window moves).
inline constexpr std::string_view kFollowPointerCommand = "plugin:window|follow_pointer";
// {generation}: the calling window's page has painted the state it was asked to show (the
// generation its last showing told it); a window held off the screen until then is shown.
inline constexpr std::string_view kWindowPaintedCommand = "plugin:window|painted";
std::span<const std::string_view> shell_commands();

// The declared reply of a command of the index or of the shell, as text; none for other names.
std::optional<std::string_view> reply_text(std::string_view command);
// The same, read once into its tree; null for other names and for a text that does not read
// (the contract writer refuses such a row, so no build ships one).
const Shape* reply_shape(std::string_view command);

}  // namespace quorvane::ipc
