#include "desktop/companion.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "runtime/env_port.hpp"
#include "runtime/exit_kills.hpp"
#include "runtime/find_tool.hpp"
#include "runtime/log.hpp"
#include "runtime/subprocess.hpp"

extern char** environ;

namespace quorvane::desktop {

using logging::Area;

namespace {

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::optional<pid_t> parent_of(pid_t pid) {
  auto stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so read after the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 1));
  std::string state;
  pid_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return parent;
}

// The parent is this very program (another instance, or this one).
bool parent_is_running_instance(pid_t parent) {
  if (parent <= 1) return false;
  std::error_code error;
  const auto mine = fs::read_symlink("/proc/self/exe", error);
  if (error) return false;
  const auto theirs = fs::read_symlink(fs::path("/proc") / std::to_string(parent) / "exe", error);
  return !error && theirs == mine;
}

std::string trim(std::string_view text) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

void write_pid_file(const fs::path& path, pid_t pid) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << pid;  // a failed write is left for the next launch to find stale or missing
}

}  // namespace

fs::path companion_entry(const fs::path& folder) { return folder / ".output" / "server" / "index.mjs"; }

std::optional<std::uint32_t> parse_pid_text(std::string_view text) {
  std::string trimmed = trim(text);
  std::string_view digits = trimmed;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::string>> process_command_line(pid_t pid) {
  auto raw = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  if (!raw || raw->empty()) return std::nullopt;
  std::vector<std::string> args;
  std::string_view rest = *raw;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

bool kill_stale_companion(std::uint32_t pid, const fs::path& entry) {
  if (pid <= 1 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  const auto target = static_cast<pid_t>(pid);
  if (target == ::getpid()) return false;
  // Exactly "node <entry>", as start_companion runs it.
  auto args = process_command_line(target);
  if (!args || args->size() != 2 || fs::path((*args)[0]).filename() != "node" || (*args)[1] != entry.string()) {
    return false;
  }
  // Orphans go to init or to a subreaper (a user session manager), so the test is that no
  // running instance of this program owns it, not that its parent is 1.
  auto parent = parent_of(target);
  if (!parent || parent_is_running_instance(*parent)) return false;
  return ::kill(target, SIGKILL) == 0;
}

struct Companion::Watch {
  pid_t pid = -1;
  UniqueFd lifeline;  // the write end of the child's standard input, closed once it is reaped
  std::mutex mutex;  // held while the pid may be signalled or reaped
  bool reaped = false;
  bool killed = false;  // ended by kill(), not by itself
  std::thread thread;

  // Waits for the end without reaping, so kill() can never signal a pid handed on to another
  // process; then reaps under the lock.
  void run() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    forget_at_hard_exit(pid);  // still a zombie: its pid cannot have been handed on yet
    int status = 0;
    std::lock_guard lock(mutex);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    if (killed) return;
    if (WIFEXITED(status)) {
      logging::log(Area::Tasks, "sidecar exited with status {}", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      logging::log(Area::Tasks, "sidecar ended by signal {}", WTERMSIG(status));
    }
  }
};

Companion::Companion(pid_t pid, UniqueFd lifeline) : watch_(std::make_unique<Watch>()) {
  watch_->pid = pid;
  watch_->lifeline = std::move(lifeline);
  // A quit that ends the process hard must not leave node running (and holding our output).
  kill_at_hard_exit(pid);
  watch_->thread = std::thread([watch = watch_.get()] { watch->run(); });
}
Companion::Companion(Companion&&) noexcept = default;
Companion& Companion::operator=(Companion&& other) noexcept {
  if (this != &other) {
    kill();
    watch_ = std::move(other.watch_);
  }
  return *this;
}
Companion::~Companion() { kill(); }

pid_t Companion::pid() const { return watch_ ? watch_->pid : -1; }

bool Companion::ended() const {
  if (!watch_) return true;
  std::lock_guard lock(watch_->mutex);
  return watch_->reaped;
}

void Companion::kill() {
  if (!watch_) return;
  {
    std::lock_guard lock(watch_->mutex);
    if (!watch_->reaped) {
      watch_->killed = true;
      ::kill(watch_->pid, SIGKILL);
    }
  }
  if (watch_->thread.joinable()) watch_->thread.join();
  watch_.reset();
}

std::optional<Companion> start_companion(const CompanionOptions& options) {
  const fs::path entry = companion_entry(options.folder);
  std::error_code error;
  if (!fs::exists(fs::symlink_status(entry, error))) {
    logging::log(Area::Tasks, "sidecar not started: sidecar not built: {} missing \u2014 run `hearthside build` in {}",
                 entry.string(), options.folder.string());
    return std::nullopt;
  }
  std::optional<fs::path> pid_file;
  if (options.database.has_parent_path()) pid_file = options.database.parent_path() / "sidecar.pid";
  std::optional<std::uint32_t> stale;
  if (pid_file) {
    if (auto text = read_file(*pid_file)) stale = parse_pid_text(*text);
    if (stale) kill_stale_companion(*stale, entry);
  }

  const std::string node = options.node.empty() ? find_tool("node") : options.node;
  std::vector<std::string> args = {node, entry.string()};
  std::vector<std::string> env;
  const std::pair<std::string_view, std::string> own[] = {{"DATABASE_URL", "file:" + options.database.string()},
                                                          {"MEDIA_ROOT", options.library_folder.string()},
                                                          {"HOST", "127.0.0.1"},
                                                          {"PORT", std::to_string(port_from_env("QUORVANE_COMPANION_PORT", 4319))}};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry_text(*e);
    bool replaced = false;
    for (const auto& [name, value] : own) {
      if (entry_text.starts_with(name) && entry_text.size() > name.size() && entry_text[name.size()] == '=') replaced = true;
    }
    if (!replaced) env.emplace_back(entry_text);
  }
  for (const auto& [name, value] : own) env.push_back(std::string(name) + "=" + value);

  // Its standard input is a pipe this process holds open for the child's life: however this
  // process ends (a kill -9, the display going away), the pipe closes and the companion, which
  // waits on it, ends; its parent-death signal ends it too.
  int lifeline[2] = {-1, -1};
  if (::pipe2(lifeline, O_CLOEXEC) != 0) {
    logging::log(Area::Tasks, "sidecar not started: {} (os error {})", std::strerror(errno), errno);
    return std::nullopt;
  }
  UniqueFd lifeline_read(lifeline[0]), lifeline_write(lifeline[1]);
  WatchedLaunch launch;
  launch.program = node;
  launch.argv = std::move(args);
  launch.envp = std::move(env);
  launch.cwd = options.folder.string();
  launch.stdin_fd = lifeline_read.get();
  launch.death_signal = SIGKILL;
  auto started = launch_watched(launch);
  if (!started) {
    logging::log(Area::Tasks, "sidecar not started: {}", started.error());
    return std::nullopt;
  }
  const pid_t pid = *started;
  if (pid_file) write_pid_file(*pid_file, pid);
  if (stale) {
    std::thread([pid = *stale, entry, wait = options.recheck_after] {
      std::this_thread::sleep_for(wait);
      kill_stale_companion(pid, entry);
    }).detach();
  }
  return Companion(pid, std::move(lifeline_write));
}

}  // namespace quorvane::desktop
