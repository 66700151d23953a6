#include "runtime/loopback_connections.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/unique_fd.hpp"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// The peer's port when the socket's own end is 127.0.0.1:port and it is connected; else -1.
int accepted_peer(int fd, std::uint16_t port) {
  sockaddr_in own{};
  socklen_t length = sizeof(own);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0 || own.sin_family != AF_INET) return -1;
  if (ntohs(own.sin_port) != port || own.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return -1;
  sockaddr_in peer{};
  length = sizeof(peer);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) return -1;
  return ntohs(peer.sin_port);
}

}  // namespace

void ConnectionActivity::begin(int peer_port) {
  std::lock_guard lock(mutex_);
  ++running_[peer_port];
}

void ConnectionActivity::end(int peer_port) {
  std::lock_guard lock(mutex_);
  auto found = running_.find(peer_port);
  if (found != running_.end() && --found->second <= 0) running_.erase(found);
}

bool ConnectionActivity::busy(int peer_port) const {
  std::lock_guard lock(mutex_);
  return running_.contains(peer_port);
}

std::size_t shut_down_idle_connections(std::uint16_t port, const ConnectionActivity& activity) {
  if (port == 0) return 0;
  std::vector<int> numbers;
  std::error_code error;
  for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    char* rest = nullptr;
    const long number = std::strtol(name.c_str(), &rest, 10);
    if (rest != nullptr && *rest == '\0' && number >= 0) numbers.push_back(static_cast<int>(number));
  }
  std::size_t shut = 0;
  for (const int number : numbers) {
    // A copy holds the socket while it is looked at: should its owner close the number meanwhile
    // and another socket get it, the copy shows that other socket's addresses, not ours.
    UniqueFd copy(::fcntl(number, F_DUPFD_CLOEXEC, 0));
    if (!copy.open()) continue;
    struct stat info {};
    if (::fstat(copy.get(), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    const int peer = accepted_peer(copy.get(), port);
    if (peer < 0 || activity.busy(peer)) continue;
    if (::shutdown(copy.get(), SHUT_RDWR) == 0) ++shut;
  }
  return shut;
}

void join_ending_idle_connections(std::thread& serving, std::uint16_t port, const ConnectionActivity& activity) {
  if (!serving.joinable()) return;
  std::atomic<bool> ended = false;
  std::thread sweeper([&] {
    while (!ended.load()) {
      shut_down_idle_connections(port, activity);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  serving.join();
  ended = true;
  sweeper.join();
}

}  // namespace quorvane
