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
  // A sleep's record is written before the step that may end it: the sleeper can wake, finish
  // and have its test read sleeps() before this thread runs again. A sleep ends with the step
  // that fires a timer, even when the woken sleeper is already asleep again.
  void run(std::stop_token stop) {
    constexpr std::chrono::milliseconds kStep{100};
    while (!stop.stop_requested()) {
      if (clock_.pending_timers() == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      std::chrono::milliseconds elapsed{0};
      while (clock_.pending_timers() > 0 && !stop.stop_requested()) {
        const auto fired = clock_.fired_timers();
        elapsed += kStep;
        record(elapsed, elapsed == kStep);
        clock_.advance(kStep);
        if (clock_.fired_timers() != fired) break;
      }
    }
  }

  void record(std::chrono::milliseconds elapsed, bool first) {
    std::lock_guard lock(mutex_);
    if (first || sleeps_.empty()) {
      sleeps_.push_back(elapsed);
    } else {
      sleeps_.back() = elapsed;
    }
  }

  VirtualClock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::jthread thread_;
};

}  // namespace quorvane::testing
