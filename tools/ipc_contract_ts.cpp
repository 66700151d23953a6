// Writes the front end's contract with the back end from the back end's own tables: the command
// and event names (app/ipc/), each command's arguments as its registered body reads them (the
// argument records of every subsystem, found by registering the subsystems' commands here as
// the process does), each command's reply from the index's reply shapes, and each event's
// payload from the event catalogue's shapes. The build runs it before the front end's
// type-check, so a command renamed, an argument key or enum text changed, or a reply or event
// payload reshaped fails the front end's build wherever the old form is still used.
//
//   ipc_contract_ts <output.ts>           writes the file only when its text changes
//   ipc_contract_ts --check <output.ts>   exits 1 when the file differs from what it would write
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app_subsystems.hpp"
#include "commands/dispatcher.hpp"
#include "ipc/command_index.hpp"
#include "ipc/event_catalogue.hpp"
#include "ipc/shape.hpp"
#include "ipc/shell_command_args.hpp"
#include "runtime/clock.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/headless_shell.hpp"

namespace {

using namespace quorvane;

// Names hold only letters, digits and '-', '/', ':', '_', '|', so a single-quoted literal needs
// no escapes; anything else is refused rather than written wrongly.
bool plain(std::string_view name) {
  for (char c : name) {
    if (c == '\'' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return !name.empty();
}

bool refuse_name(std::string_view name) {
  std::fprintf(stderr, "ipc_contract_ts: cannot write the name %.*s\n", static_cast<int>(name.size()), name.data());
  return false;
}

template <class Names>
bool write_union(std::ostringstream& out, std::string_view type, std::string_view comment, const Names& names) {
  out << "\n// " << comment << "\nexport type " << type << " =";
  for (std::string_view name : names) {
    if (!plain(name)) return refuse_name(name);
    out << "\n  | '" << name << "'";
  }
  out << ";\n";
  return true;
}

template <class Range, class Project>
auto names_of(const Range& range, Project project) {
  std::vector<std::string_view> names;
  for (const auto& entry : range) names.push_back(project(entry));
  return names;
}

// The TypeScript type of a declared shape; a shape that does not read is refused, naming its owner.
std::optional<std::string> ts_of(std::string_view owner, std::string_view text) {
  auto shape = ipc::read_shape(text);
  if (!shape) {
    std::fprintf(stderr, "ipc_contract_ts: cannot read the shape of %.*s: %s\n", static_cast<int>(owner.size()),
                 owner.data(), shape.error().c_str());
    return std::nullopt;
  }
  return ipc::ts_type(*shape);
}

// The shared records first, then what every command of the index and of the shell answers.
bool write_replies(std::ostringstream& out) {
  out << "\n// Records several replies share, as the back end writes them.\n";
  for (const auto& named : ipc::named_shapes()) {
    auto type = ts_of(named.name, named.shape);
    if (!type) return false;
    out << "export type " << named.name << " = " << *type << ";\n";
  }
  out << "\n// What each command answers (null: nothing).\nexport interface CommandReplies {\n";
  std::vector<std::string_view> names;
  for (const auto& info : ipc::command_index()) names.push_back(info.name);
  for (std::string_view name : ipc::shell_commands()) names.push_back(name);
  for (std::string_view name : names) {
    if (!plain(name)) return refuse_name(name);
    auto type = ts_of(name, *ipc::reply_text(name));
    if (!type) return false;
    out << "  '" << name << "': " << *type << ";\n";
  }
  out << "}\n";
  return true;
}

bool write_payloads(std::ostringstream& out, std::span<const std::span<const ipc::EventInfo>> tables) {
  out << "\n// Every event's payload, as its sender writes it.\nexport interface EventPayloads {\n";
  for (auto table : tables) {
    for (const auto& event : table) {
      if (!plain(event.name)) return refuse_name(event.name);
      auto type = ts_of(event.name, event.payload);
      if (!type) return false;
      out << "  '" << event.name << "': " << *type << ";\n";
    }
  }
  out << "}\n";
  return true;
}

// Registers every subsystem's commands, as the process does, and reads their argument types.
std::vector<commands::Dispatcher::ArgumentType> registered_argument_types() {
  RealClock clock;
  TaskRuntime runtime(clock);
  shell::HeadlessShell app;
  commands::Dispatcher dispatcher(app, runtime);
  startup::register_commands(app_subsystems(clock, runtime, desktop::DesktopPlatform{}), dispatcher);
  auto types = dispatcher.argument_types();
  runtime.shutdown();
  return types;
}

bool write_arguments(std::ostringstream& out) {
  out << "\n// What each command takes, as its body reads it (unlisted keys are never read).\n"
         "export interface CommandArgs {\n";
  for (const auto& [name, ts] : registered_argument_types()) {
    if (!plain(name)) return refuse_name(name);
    out << "  '" << name << "': " << ts << ";\n";
  }
  out << "  '" << ipc::kOpenDialogCommand << "': " << strict_json::Decoder<ipc::OpenDialogArgs>::ts() << ";\n";
  out << "  '" << ipc::kSetWindowSizeCommand << "': " << strict_json::Decoder<ipc::SetWindowSizeArgs>::ts() << ";\n";
  out << "  '" << ipc::kFollowPointerCommand << "': " << strict_json::Decoder<ipc::FollowPointerArgs>::ts() << ";\n";
  out << "  '" << ipc::kWindowPaintedCommand << "': " << strict_json::Decoder<ipc::WindowPaintedArgs>::ts() << ";\n";
  out << "}\n";
  return true;
}

std::optional<std::string> contract_text() {
  std::ostringstream out;
  out << "// Written by the build (tools/ipc_contract_ts.cpp) from the back end's tables: the command\n"
         "// index (names and replies) and event catalogue in app/ipc/ and the argument records the\n"
         "// command bodies read.\n"
         "// Change those, not this file.\n";
  auto commands = names_of(ipc::command_index(), [](const ipc::CommandInfo& info) { return info.name; });
  auto events = names_of(ipc::event_catalogue(), [](const ipc::EventInfo& info) { return info.name; });
  const std::span<const ipc::EventInfo> tables[] = {ipc::event_catalogue(), ipc::listened_event_catalogue(),
                                                    ipc::page_event_catalogue()};
  bool ok = write_union(out, "CommandName", "Every command of the back end's index.", commands) &&
            write_union(out, "ShellCommandName", "Calls the windowed shell answers itself.", ipc::shell_commands()) &&
            write_union(out, "SentEventName", "Events the back end sends to the pages.", events) &&
            write_union(out, "ListenedEventName", "Events the back end listens to (pages emit them).",
                        ipc::events_listened_to()) &&
            write_union(out, "PageEventName", "Events the pages send each other through the back end.",
                        ipc::events_between_pages()) &&
            write_union(out, "LibraryChangeReason", "The reasons \"library:changed\" carries.",
                        ipc::library_change_reasons()) &&
            write_arguments(out) && write_replies(out) && write_payloads(out, tables);
  if (!ok) return std::nullopt;
  out << "\nexport type InvokeName = CommandName | ShellCommandName;\n"
         "export type EventName = SentEventName | ListenedEventName | PageEventName;\n"
         "// A command of the index whose body this build lacks takes nothing the page could send.\n"
         "export type ArgsOf<C extends InvokeName> = C extends keyof CommandArgs ? CommandArgs[C] : Record<string, never>;\n"
         "export type PayloadOf<E extends EventName> = EventPayloads[E];\n"
         "export type ReplyOf<C extends InvokeName> = CommandReplies[C];\n";
  return out.str();
}

std::string read_file(const char* path, bool& exists) {
  std::ifstream existing(path, std::ios::binary);
  exists = static_cast<bool>(existing);
  return std::string((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc == 3 && std::strcmp(argv[1], "--check") == 0;
  if (argc != 2 && !check) {
    std::fprintf(stderr, "usage: ipc_contract_ts [--check] <output.ts>\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  auto text = contract_text();
  if (!text) return 1;
  bool exists = false;
  const std::string current = read_file(path, exists);
  if (exists && current == *text) return 0;
  if (check) {
    std::fprintf(stderr, "ipc_contract_ts: %s differs from the back end's tables\n", path);
    return 1;
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << *text;
  if (!file.flush()) {
    std::fprintf(stderr, "ipc_contract_ts: cannot write %s\n", path);
    return 1;
  }
  return 0;
}
