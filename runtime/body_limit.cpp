#include "runtime/body_limit.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>

namespace quorvane {

namespace {

int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

}  // namespace

bool stop_reading_connection(int local_port, int remote_port) {
  if (local_port <= 0 || remote_port <= 0) return false;
  // The library hands its handlers no socket: the connection is found among this process's
  // descriptors by its two ports. It is the calling thread's own connection, so it stays open
  // while it is looked for.
  DIR* descriptors = ::opendir("/proc/self/fd");
  if (descriptors == nullptr) return false;
  bool stopped = false;
  while (const dirent* entry = ::readdir(descriptors)) {
    int fd = -1;
    const std::string_view name = entry->d_name;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (error != std::errc() || end != name.data() + name.size() || fd == ::dirfd(descriptors)) continue;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof(local), peer_size = sizeof(peer);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
      continue;
    }
    if (port_of(local) == local_port && port_of(peer) == remote_port) {
      stopped = ::shutdown(fd, SHUT_RD) == 0;
      break;
    }
  }
  ::closedir(descriptors);
  return stopped;
}

}  // namespace quorvane
