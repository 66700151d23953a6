#pragma once
// The child processes of a process, read from /proc: what a test looks at to know which
// programs a run started and whether they are gone.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testing {

// The command line of `pid`, its arguments joined by spaces; empty once it is gone.
inline std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : cmdline) c = c == '\0' ? ' ' : c;
  return cmdline;
}

// The processes whose parent is `parent`, with their command lines (arguments joined by spaces).
inline std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) continue;
    std::istringstream rest(text.substr(text.rfind(')') + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    found.emplace_back(pid, command_line(pid));
  }
  return found;
}

}  // namespace quorvane::testing
