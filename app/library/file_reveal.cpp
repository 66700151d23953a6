#include "library/file_reveal.hpp"

#include <chrono>

#include <fmt/format.h>

#include "runtime/find_tool.hpp"
#include "runtime/subprocess.hpp"

namespace quorvane::library {

namespace fs = std::filesystem;

RevealPrograms default_reveal_programs() { return {find_tool("gdbus"), find_tool("xdg-open")}; }

std::string file_uri(const fs::path& path) {
  std::string uri = "file://";
  for (unsigned char c : path.string()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

Status reveal_in_file_manager(const fs::path& path, const RevealPrograms& programs) {
  SubprocessOptions show;
  show.program = programs.gdbus;
  // The URI is percent-encoded, so it holds no quote or backslash to escape in the list.
  show.args = {"call",     "--session",
               "--timeout", "5",
               "--dest",   "org.freedesktop.FileManager1",
               "--object-path", "/org/freedesktop/FileManager1",
               "--method", "org.freedesktop.FileManager1.ShowItems",
               fmt::format("['{}']", file_uri(path)), ""};
  show.stdout_opts.capture = false;
  show.stderr_opts.capture = false;
  show.time_limit = std::chrono::seconds(10);
  if (auto shown = run(std::move(show)); shown && shown->success()) return {};

  SubprocessOptions open;
  open.program = programs.xdg_open;
  open.args = {path.parent_path().string()};
  open.stdout_opts.capture = false;
  open.stderr_opts.capture = false;
  auto opened = run(std::move(open));
  if (!opened) return fail("couldn't open the file manager: " + opened.error());
  // xdg-open says with its status that no program opened the folder (3: none is set for
  // folders, 4: the one set failed); the user would otherwise see nothing happen.
  if (!opened->success()) {
    return fail(fmt::format("couldn't open the file manager: xdg-open found no program to show {} (exit status {})",
                            path.parent_path().string(), opened->exit_code.value_or(-1)));
  }
  return {};
}

Status reveal_in_file_manager(const fs::path& path) { return reveal_in_file_manager(path, default_reveal_programs()); }

}  // namespace quorvane::library
