// Writes the front end's name types for commands and events from the back end's tables
// (app/ipc/). The build runs it before the front end's type-check, so a command renamed or
// dropped in the index fails the front end's build wherever the old name is still invoked.
//
//   ipc_contract_ts <output.ts>   writes the file only when its text changes
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/command_index.hpp"
#include "ipc/event_catalogue.hpp"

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

template <class Names>
bool write_union(std::ostringstream& out, std::string_view type, std::string_view comment, const Names& names) {
  out << "\n// " << comment << "\nexport type " << type << " =";
  for (std::string_view name : names) {
    if (!plain(name)) {
      std::fprintf(stderr, "ipc_contract_ts: cannot write the name %.*s\n", static_cast<int>(name.size()), name.data());
      return false;
    }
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ipc_contract_ts <output.ts>\n");
    return 2;
  }
  std::ostringstream out;
  out << "// Written by the build (tools/ipc_contract_ts.cpp) from the tables in app/ipc/; change those,\n"
         "// not this file. Names only: payload shapes are described in app/ipc/event_catalogue.cpp.\n";
  auto commands = names_of(ipc::command_index(), [](const ipc::CommandInfo& info) { return info.name; });
  auto events = names_of(ipc::event_catalogue(), [](const ipc::EventInfo& info) { return info.name; });
  bool ok = write_union(out, "CommandName", "Every command of the back end's index.", commands) &&
            write_union(out, "ShellCommandName", "Calls the windowed shell answers itself.", ipc::shell_commands()) &&
            write_union(out, "SentEventName", "Events the back end sends to the pages.", events) &&
            write_union(out, "ListenedEventName", "Events the back end listens to (pages emit them).",
                        ipc::events_listened_to()) &&
            write_union(out, "PageEventName", "Events the pages send each other through the back end.",
                        ipc::events_between_pages()) &&
            write_union(out, "LibraryChangeReason", "The reasons \"library:changed\" carries.",
                        ipc::library_change_reasons());
  if (!ok) return 1;
  out << "\nexport type InvokeName = CommandName | ShellCommandName;\n"
         "export type EventName = SentEventName | ListenedEventName | PageEventName;\n";

  const std::string text = out.str();
  {
    std::ifstream existing(argv[1], std::ios::binary);
    std::string current((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
    if (existing && current == text) return 0;
  }
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.flush()) {
    std::fprintf(stderr, "ipc_contract_ts: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
