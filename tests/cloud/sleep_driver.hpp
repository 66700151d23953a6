#pragma once
// Moves a virtual clock forward whenever code under test sleeps on it, in 100 ms steps, and
// records how long each sleep lasted, so back-offs and retry pauses run at once and can be
// checked exactly.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/clock.hpp"

namespace quorvane::testing {

class SleepDriver {
 public:
  explicit SleepDriver(VirtualClock& clock)
      : clock_(clock), thread_([this](std::stop_token stop) { run(stop); }) {}

  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
  }

 private:
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (clock_.pending_timers() == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      const auto start = clock_.now();
      while (clock_.pending_timers() > 0 && !stop.stop_requested()) clock_.advance(std::chrono::milliseconds(100));
      std::lock_guard lock(mutex_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start));
    }
  }

  VirtualClock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::jthread thread_;
};

}  // namespace quorvane::testing
