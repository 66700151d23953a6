#pragma once
// Ends the idle connections a loopback server of this process has accepted. An HTTP server that
// keeps connections alive waits out each idle one's keep-alive time before it can stop; a quit
// must not. Every socket of this process whose own end is 127.0.0.1:port, which has a peer and
// which carries no request the server is answering, is shut down (both directions), so the
// thread serving it reads the end at once and closes it. The descriptors stay with their owners.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace quorvane {

// The requests a server is answering, by the peer's port (one connection each): marked when a
// request reaches its handler, cleared once the handler is done.
class ConnectionActivity {
 public:
  void begin(int peer_port);
  void end(int peer_port);
  bool busy(int peer_port) const;

 private:
  mutable std::mutex mutex_;
  std::map<int, int> running_;
};

// How many connections were shut down.
std::size_t shut_down_idle_connections(std::uint16_t port, const ConnectionActivity& activity);

// Joins a stopped server's serving thread, which waits for every connection's worker, while the
// idle connections are ended every few milliseconds (also one whose last request is answered
// meanwhile).
void join_ending_idle_connections(std::thread& serving, std::uint16_t port, const ConnectionActivity& activity);

}  // namespace quorvane
