#pragma once
// Starts a bound HTTP server's accept loop on a thread of its own and returns that thread once
// the loop is serving, or once it has ended without serving (its listen failed).
//
// Why wait at all: the server's stop() reaches only a loop that is already running. A server
// stopped before its loop began would accept on, and whoever then joins the thread waits for
// ever. Why the end counts too: a loop that never runs must not hold its starter either.
//
// `Server` has listen_after_bind() (blocks while serving) and is_running(); `ended` is set once
// the loop has returned, and must outlive the thread.
#include <atomic>
#include <chrono>
#include <thread>

namespace quorvane {

template <class Server>
std::thread start_serving(Server& server, std::atomic<bool>& ended) {
  ended = false;
  std::thread serving([&server, &ended] {
    server.listen_after_bind();
    ended = true;
  });
  while (!server.is_running() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return serving;
}

}  // namespace quorvane
