/*
 * Restarts the program in place: the arguments are read back from /proc, inheritable descriptors
 * are marked, and execv swaps the image. A successful exec never returns, so reexec_self only ever
 * hands back an error.
 */
#include "commands/relaunch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "runtime/os_error.hpp"

namespace quorvane::commands {

namespace {

// Descriptors opened without O_CLOEXEC (listening sockets, the display connection) must not
// reach the new image: a kept socket would block the new start from binding its port.
void close_on_exec_above_stdio() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  std::vector<int> descriptors;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which hold no digits, and the listing's own descriptor, closed before
    // the marking starts.
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    descriptors.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  for (int fd : descriptors) {
    int flags = ::fcntl(fd, F_GETFD);
    // Marking instead of closing keeps the descriptors usable here if execv fails.
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

Result<std::vector<std::string>> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return fail("cannot read /proc/self/cmdline");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // "app\0-x\0" gives "app" from 0 to 3 and "-x" from 4 to 6, then stops at 7. Empty arguments are
  // kept.
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    arguments.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  if (arguments.empty()) return fail("/proc/self/cmdline is empty");
  return arguments;
}

Status reexec_self() {
  auto arguments = own_arguments();
  if (!arguments) return fail(arguments.error());
  std::vector<char*> argv;
  // These pointers refer into the strings of arguments, which must stay unchanged until execv.
  for (auto& argument : *arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  close_on_exec_above_stdio();
  ::execv("/proc/self/exe", argv.data());
  return fail("cannot start the application again: " + os_error_text(errno));
}

}  // namespace quorvane::commands
