#pragma once
// A disk that fills up, without a small file system to mount: in a child process, every write
// that would take a file past `bytes` fails with EFBIG ("File too large") as a full disk fails
// with ENOSPC. The limit is the process's own (RLIMIT_FSIZE, inherited by what it starts), so it
// never reaches the test runner; SIGXFSZ is ignored so the write fails instead of killing.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace quorvane::testing {

// Runs `body` in a child under the limit; its wait status. `body` returns the child's exit code.
template <typename Body>
int with_full_disk_after(std::uint64_t bytes, Body&& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(120);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

inline int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace quorvane::testing
