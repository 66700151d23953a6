#pragma once
// A request with a huge body sent to a loopback listener without holding the body in memory:
// one 1 MiB piece is sent again and again, declared by Content-Length or as chunks, until all was
// sent or the server stopped taking it. With the process's resident size, this shows whether a
// listener reads what it was sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorvane::testing {

inline std::uint64_t status_bytes(const std::string& pid, std::string_view key) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

// VmRSS of a process in bytes ("self" for this one); 0 when unreadable.
inline std::uint64_t resident_bytes(const std::string& pid = "self") { return status_bytes(pid, "VmRSS:"); }

// The most this process has held resident since the last reset_peak_resident (or its start, where
// the kernel refuses the reset). What a listener read shows here even after it was freed, which
// the current size hides once the allocator keeps or returns the pages.
inline std::uint64_t peak_resident_bytes() { return status_bytes("self", "VmHWM:"); }
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct FloodResult {
  bool all_sent = false;
  int status = 0;  // the reply's status when one came back before the connection ended
};

// `head` is the request line and headers without the blank line; Content-Length or
// Transfer-Encoding is added here.
inline FloodResult flood(std::uint16_t port, const std::string& head, std::uint64_t size, bool chunked) {
  FloodResult result;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return result;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return result;
  }
  // A server that stops reading without closing must not hold the test forever.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  auto send_all = [&](const char* data, std::size_t n) {
    for (std::size_t sent = 0; sent < n;) {
      const auto wrote = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL);
      if (wrote <= 0) return false;
      sent += static_cast<std::size_t>(wrote);
    }
    return true;
  };
  const std::string framing = chunked ? "Transfer-Encoding: chunked\r\n" : fmt::format("Content-Length: {}\r\n", size);
  const std::string start = head + framing + "\r\n";
  const std::string piece(1 << 20, 'x');
  bool open = send_all(start.data(), start.size());
  std::uint64_t left = size;
  while (open && left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    if (chunked) {
      const std::string size_line = fmt::format("{:x}\r\n", n);
      open = send_all(size_line.data(), size_line.size());
    }
    open = open && send_all(piece.data(), n) && (!chunked || send_all("\r\n", 2));
    if (open) left -= n;
  }
  if (open && chunked) open = send_all("0\r\n\r\n", 5);
  result.all_sent = open && left == 0;
  char reply[512];
  const auto n = ::recv(fd, reply, sizeof(reply), 0);
  if (n >= 12 && std::string_view(reply, 5) == "HTTP/") result.status = std::stoi(std::string(reply + 9, 3));
  ::close(fd);
  return result;
}

}  // namespace quorvane::testing
