#include "startup/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "runtime/os_error.hpp"
#include "runtime/text.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane::startup {

namespace fs = std::filesystem;

namespace {

std::mutex held_mutex;
// The locks this process holds, by file; never released before the process ends.
std::map<fs::path, UniqueFd>& held() {
  static auto* locks = new std::map<fs::path, UniqueFd>();
  return *locks;
}

// The holder's pid as it wrote it; empty while it has not yet (or cannot be read).
std::string holder_pid(int fd) {
  char buffer[32] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return {};
  const std::string_view text = trim_ascii(std::string_view(buffer, static_cast<std::size_t>(n)));
  for (char c : text) {
    if (c < '0' || c > '9') return {};
  }
  return std::string(text);
}

}  // namespace

Status lock_library(const fs::path& data_dir) {
  const fs::path path = data_dir / kInstanceLockName;
  std::lock_guard lock(held_mutex);
  if (held().contains(path)) return {};
  // Close-on-exec: no child keeps the library locked after this process has gone, and a restart
  // (which execs) takes it anew.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.open()) return fail(fmt::format("cannot open {}: {}", path.string(), os_error_text(errno)));
  int locked = 0;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno != EWOULDBLOCK) return fail(fmt::format("cannot lock {}: {}", path.string(), os_error_text(errno)));
    const std::string pid = holder_pid(fd.get());
    const std::string who = pid.empty() ? "another quorvane" : fmt::format("another quorvane (pid {})", pid);
    return fail(fmt::format("{} is already running on this library ({}); quit it first", who, data_dir.string()));
  }
  const std::string text = fmt::format("{}\n", ::getpid());
  // Should the write fail the lock holds all the same; only a refused start cannot name this one.
  [[maybe_unused]] const bool written =
      ::ftruncate(fd.get(), 0) == 0 && ::pwrite(fd.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  held().emplace(path, std::move(fd));
  return {};
}

}  // namespace quorvane::startup
