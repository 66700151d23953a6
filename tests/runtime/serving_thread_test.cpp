// A server's accept loop is handed back only once it serves, or once it has ended without
// serving: a failed listen must not hold its starter.
#include "runtime/serving_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Serves after a delay until stopped, or fails its listen at once; stop() reaches only a loop
// already running, as the real server's does.
class FakeServer {
 public:
  explicit FakeServer(bool listen_fails, std::chrono::milliseconds start_delay = 0ms)
      : listen_fails_(listen_fails), start_delay_(start_delay) {}

  bool listen_after_bind() {
    if (listen_fails_) return false;
    std::this_thread::sleep_for(start_delay_);
    std::unique_lock lock(mutex_);
    running_ = true;
    stopped_.wait(lock, [this] { return stop_requested_; });
    running_ = false;
    return true;
  }
  bool is_running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  void stop() {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    stop_requested_ = true;
    stopped_.notify_all();
  }

 private:
  bool listen_fails_;
  std::chrono::milliseconds start_delay_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool running_ = false;
  bool stop_requested_ = false;
};

TEST(ServingThread, ReturnsOnceServingSoAStopRightAfterEndsTheLoop) {
  for (const auto delay : {0ms, 30ms}) {
    FakeServer server(false, delay);
    std::atomic<bool> ended{true};
    std::thread serving = start_serving(server, ended);
    EXPECT_TRUE(server.is_running()) << "delay " << delay.count();
    EXPECT_FALSE(ended);
    server.stop();  // would be lost on a loop not yet running, and the join below would hang
    serving.join();
    EXPECT_TRUE(ended);
  }
}

TEST(ServingThread, ALoopThatFailsToListenReturnsEndedInsteadOfHolding) {
  FakeServer server(true);
  std::atomic<bool> ended{false};
  std::thread serving = start_serving(server, ended);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(server.is_running());
  serving.join();
}

}  // namespace
}  // namespace quorvane
