#pragma once
// A real file system of a few megabytes (tmpfs) mounted over a folder, in a child process with
// a mount namespace of its own (and a user namespace when not root), so nothing outside the
// child ever sees the mount: a write past its size fails with ENOSPC, as on a full disk.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace quorvane::testing {

// The child's exit code when the system refused the namespace or the mount.
inline constexpr int kNoSmallFilesystem = 125;

namespace small_filesystem_detail {
inline bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}
}  // namespace small_filesystem_detail

// Runs `body` in a child that sees `bytes` of tmpfs at `folder` (emptied there); its wait status.
// `body` returns the child's exit code.
template <typename Body>
int with_small_filesystem_at(const std::filesystem::path& folder, std::size_t bytes, Body&& body) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    using small_filesystem_detail::write_file;
    if (::unshare(CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER)) != 0) ::_exit(kNoSmallFilesystem);
    if (uid != 0 && !(write_file("/proc/self/setgroups", "deny") &&
                      write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                      write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))) {
      ::_exit(kNoSmallFilesystem);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoSmallFilesystem);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) ::_exit(kNoSmallFilesystem);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace quorvane::testing
