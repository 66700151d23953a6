#pragma once
// Plain HTTP/1.1 over a loopback socket, byte for byte as written, so a test can send what
// ordinary clients never do (no Host, two Hosts, a declared body that never comes) and read the
// answer as it arrives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/time_scale.hpp"

namespace quorvane::testing {

struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
};

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("cannot connect to the test server");
    }
    const auto limit = scaled(std::chrono::seconds(20));
    timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { close(); }

  // False once the server has gone away.
  bool send(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // One reply: the head, then Content-Length bytes of body (or everything until the server closes).
  RawReply read_reply() {
    RawReply reply;
    std::string data;
    std::size_t head_end = std::string::npos;
    std::optional<std::size_t> length;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          reply.head = data.substr(0, head_end);
          const auto at = lowered(reply.head).find("content-length:");
          if (at != std::string::npos) length = std::stoul(reply.head.substr(at + 15));
        }
      }
      if (head_end != std::string::npos && length && data.size() >= head_end + 4 + *length) break;
      char buffer[65536];
      const auto n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    if (head_end == std::string::npos) return reply;
    reply.status = std::stoi(reply.head.substr(9, 3));
    reply.body = data.substr(head_end + 4, length.value_or(std::string::npos));
    return reply;
  }

  RawReply exchange(const std::string& request) {
    send(request);
    return read_reply();
  }

  // True when the server has ended the connection (the read sees the end of the stream, or a
  // reset when it was never accepted); false when the read times out or anything arrives.
  bool read_sees_end() {
    char byte = 0;
    const auto n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  int fd_;
};

inline RawReply raw_exchange(std::uint16_t port, const std::string& request) {
  RawConnection connection(port);
  return connection.exchange(request);
}

}  // namespace quorvane::testing
