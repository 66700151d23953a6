/*
 * Works out which folders may hold the AI tools, picks a tool by running it, and provides the
 * child runner used for that. The folder list comes from the app's PATH, the login shell's PATH,
 * fixed folders and HOME, and it doubles as the PATH given to children. login_shell_path asks the
 * shell once and later lists reuse its cached answer. The child runs here go through
 * run_child_with_stdin, which sets the time limit and sorts the outcome into three kinds.
 */
#include "enrich/cli_detection.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/unicode_case.hpp"
#include "runtime/text.hpp"

namespace quorvane::enrich {
namespace {

// Startup files of an interactive shell may print text of their own, so the PATH is fenced between
// two markers. The commands in login_shell_args repeat both markers literally and must change
// together with these constants.
constexpr std::string_view kBeginMarker = "__QO_PATH_BEGIN__";
constexpr std::string_view kEndMarker = "__QO_PATH_END__";

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Empty entries are kept: "/a::/b" yields "/a", "" and "/b". search_dirs_from drops the empty one
// later because it is not absolute.
void split_into(std::vector<std::filesystem::path>& out, const std::optional<std::string>& list) {
  if (!list) return;
  std::size_t from = 0;
  while (from <= list->size()) {
    const auto colon = list->find(':', from);
    const auto end = colon == std::string::npos ? list->size() : colon;
    out.emplace_back(list->substr(from, end - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
}

// The shell's arguments by its name; none for a shell outside the table.
std::optional<std::vector<std::string>> login_shell_args(std::string_view name) {
  static const std::string kPosix = "printf '__QO_PATH_BEGIN__%s__QO_PATH_END__' \"$PATH\"";
  if (name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh") {
    return std::vector<std::string>{"-ilc", kPosix};
  }
  if (name == "fish") {
    // fish holds PATH as a list, so it is joined with colons to match what split_into expects; the
    // nu command below does the same.
    return std::vector<std::string>{"-l", "-i", "-c", "printf '__QO_PATH_BEGIN__%s__QO_PATH_END__' (string join : $PATH)"};
  }
  if (name == "nu") {
    return std::vector<std::string>{"-l", "-c",
                                    "print -n $\"__QO_PATH_BEGIN__($env.PATH | str join ':')__QO_PATH_END__\""};
  }
  return std::nullopt;
}

// A regular file (links followed) with an execute bit for anyone.
bool executable_file(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

// Order is priority: of two equal folders the earlier one stays, so the app's own PATH wins over
// the login shell's, and both come before the fixed folders.
std::vector<std::filesystem::path> search_dirs_from(const SearchInputs& inputs) {
  std::vector<std::filesystem::path> candidates;
  split_into(candidates, inputs.app_path);
  split_into(candidates, inputs.login_path);
  for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"}) candidates.emplace_back(fixed);
  if (inputs.home) {
    const std::filesystem::path home(*inputs.home);
    for (const char* below : {".local/bin", ".bun/bin", ".claude/local", ".npm-global/bin"}) candidates.push_back(home / below);
  }
  std::vector<std::filesystem::path> dirs;
  for (auto& candidate : candidates) {
    // Relative entries ("", ".", "bin") would resolve against whatever folder the app runs in.
    if (!candidate.is_absolute()) continue;
    // This works on the text alone: "/a/./b" and "/a/c/../b" both become "/a/b", but links are not
    // resolved, so two links to one folder remain two entries.
    std::filesystem::path normal = candidate.lexically_normal();
    if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();  // "a/b/" is "a/b"
    if (std::ranges::find(dirs, normal) == dirs.end()) dirs.push_back(std::move(normal));
  }
  return dirs;
}

std::vector<std::filesystem::path> cli_search_dirs() {
  return search_dirs_from({env_text("PATH"), login_shell_path(), env_text("HOME")});
}

std::optional<std::string> ask_login_shell_path(const std::string& shell, std::chrono::milliseconds limit) {
  auto args = login_shell_args(std::filesystem::path(shell).filename().string());
  if (!args) return std::nullopt;
  SubprocessOptions command;
  command.program = shell;
  command.args = std::move(*args);
  // child_path_env must not be called here. It reaches login_shell_path through cli_search_dirs,
  // and when this call comes from there, that function's static is still being initialised.
  command.env = {{"TERM", "dumb"}};
  const ChildRun run = run_child_with_stdin(std::move(command), std::nullopt, limit);
  // The exit code is not looked at; finding both markers in the output decides.
  if (run.kind != ChildRun::Kind::Completed) return std::nullopt;
  const std::string out = core::lossy_utf8(run.output.stdout_text);
  const auto begin = out.find(kBeginMarker);
  if (begin == std::string::npos) return std::nullopt;
  const auto from = begin + kBeginMarker.size();
  const auto end = out.find(kEndMarker, from);
  if (end == std::string::npos) return std::nullopt;
  const std::string_view path = core::trim_unicode_white_space(std::string_view(out).substr(from, end - from));
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

std::optional<std::string> login_shell_path() {
  // A local static is initialised once even with several threads, and the others wait for it. The
  // first call can therefore block for up to kLoginShellLimit, and a failed answer is also kept
  // until the process ends.
  static const std::optional<std::string> cached = [] {
    auto shell = env_text("SHELL");
    if (!shell || !is_valid_utf8(*shell)) return std::optional<std::string>();
    return ask_login_shell_path(*shell);
  }();
  return cached;
}

void child_path_env(SubprocessOptions& command) {
  std::string joined;
  for (const auto& dir : cli_search_dirs()) {
    const std::string text = dir.string();
    // PATH has no way to escape a colon. Folders split from a PATH cannot contain one, so here it
    // can only come from HOME.
    if (text.find(':') != std::string::npos) return;
    if (!joined.empty()) joined += ':';
    joined += text;
  }
  std::erase_if(command.env, [](const auto& entry) { return entry.first == "PATH"; });
  command.env.emplace_back("PATH", std::move(joined));
}

std::optional<std::string> cli_version(const std::string& path, std::chrono::milliseconds limit) {
  SubprocessOptions command;
  command.program = path;
  command.args = {"--version"};
  // A tool may be a script whose interpreter is itself looked up on PATH, so the version check
  // runs with the same PATH as the later real run.
  child_path_env(command);
  const ChildRun run = run_child_with_stdin(std::move(command), std::nullopt, limit);
  if (run.kind != ChildRun::Kind::Completed || run.output.exit_code != 0) return std::nullopt;
  const std::string out = core::lossy_utf8(run.output.stdout_text);
  // Without a newline, find returns npos and substr takes the whole output.
  const std::string_view first = std::string_view(out).substr(0, out.find('\n'));
  const std::string_view version = core::trim_unicode_white_space(first);
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

CliEngineStatus resolve_cli_engine(CliEngine engine, const core::CliPaths& paths, std::chrono::milliseconds version_limit) {
  const std::string& configured = engine == CliEngine::Claude  ? paths.claude
                                   : engine == CliEngine::Codex ? paths.codex
                                                                : paths.gemini;
  const std::string trimmed(core::trim_unicode_white_space(configured));
  if (!trimmed.empty()) {
    auto version = cli_version(trimmed, version_limit);
    if (!version) return {engine, false, std::nullopt, std::nullopt};
    return {engine, true, std::move(version), trimmed};
  }
  for (const auto& dir : cli_search_dirs()) {
    const auto candidate = dir / std::string(cli_engine_name(engine));
    if (!executable_file(candidate)) continue;
    // A candidate that gives no version does not end the search; the next folder is tried. Each
    // attempt may use the full version_limit, so several hanging copies add up.
    if (auto version = cli_version(candidate.string(), version_limit)) {
      return {engine, true, std::move(version), candidate.string()};
    }
  }
  return {engine, false, std::nullopt, std::nullopt};
}

// Overwrites the input, time limit and kill grace already set in the command. A non-zero exit
// still counts as Completed, so callers must check exit_code themselves.
ChildRun run_child_with_stdin(SubprocessOptions command, std::optional<std::string> input, std::chrono::milliseconds limit) {
  command.stdin_data = std::move(input);
  command.time_limit = limit;
  command.kill_grace = std::chrono::milliseconds(0);  // the whole group gets SIGKILL at the limit
  auto done = run(std::move(command));
  if (!done) return {ChildRun::Kind::Failed, {}, done.error()};
  if (done->timed_out) return {ChildRun::Kind::TimedOut, {}, {}};
  return {ChildRun::Kind::Completed, std::move(*done), {}};
}

}  // namespace quorvane::enrich
