#pragma once
// Finding the AI command-line tools (claude, codex, gemini) and running them.
//
// Contract:
// - A tool is the path the user configured (trimmed; when it does not answer `--version` the tool
//   counts as not installed), else the first executable of that name in the search folders that
//   answers `--version` with a non-empty first line within the version limit.
// - The search folders are the application's PATH, the login shell's PATH (asked once per
//   process), the usual install folders and those under HOME; only absolute folders count, each
//   once, so a relative entry can never pick the program from the working folder. Every child
//   gets the same list as its PATH.
// - A run feeds the optional input, drains both output streams at once and, at the time limit,
//   kills the child's whole process group; readers end even when a descendant holds the pipes.
//   Time-outs, start failures and results are told apart.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.hpp"
#include "enrich/cli_failures.hpp"
#include "runtime/subprocess.hpp"

namespace quorvane::enrich {

inline constexpr std::chrono::milliseconds kCliVersionLimit{5000};
inline constexpr std::chrono::milliseconds kLoginShellLimit{5000};

struct CliEngineStatus {
  CliEngine kind = CliEngine::Claude;
  bool installed = false;
  std::optional<std::string> version;  // both set exactly when installed
  std::optional<std::string> path;
};

// The folders to search, in order, from the given parts (the pure rule behind cli_search_dirs).
struct SearchInputs {
  std::optional<std::string> app_path;
  std::optional<std::string> login_path;
  std::optional<std::string> home;
};
std::vector<std::filesystem::path> search_dirs_from(const SearchInputs& inputs);

// This process's PATH and HOME with the cached login-shell PATH.
std::vector<std::filesystem::path> cli_search_dirs();

// The PATH between the markers that the given shell prints as a login shell; none for a shell
// outside the known ones, a time-out, or output without both markers.
std::optional<std::string> ask_login_shell_path(const std::string& shell,
                                                std::chrono::milliseconds limit = kLoginShellLimit);
// ask_login_shell_path of $SHELL, once per process.
std::optional<std::string> login_shell_path();

// Sets the command's PATH to the search folders (left alone when a folder holds ":").
void child_path_env(SubprocessOptions& command);

// The first line of `path --version`, trimmed; none on failure, time-out or an empty line.
std::optional<std::string> cli_version(const std::string& path, std::chrono::milliseconds limit = kCliVersionLimit);

CliEngineStatus resolve_cli_engine(CliEngine engine, const core::CliPaths& paths,
                                   std::chrono::milliseconds version_limit = kCliVersionLimit);

// One child run: completed with its status and output, timed out (output dropped), or failed
// to start.
struct ChildRun {
  enum class Kind { Completed, TimedOut, Failed };
  Kind kind = Kind::Failed;
  Completed output;
  std::string error;
};
ChildRun run_child_with_stdin(SubprocessOptions command, std::optional<std::string> input,
                              std::chrono::milliseconds limit);

}  // namespace quorvane::enrich
