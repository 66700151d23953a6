#include "devtools/capture_signal.hpp"

#include <memory>

namespace quorvane::devtools {

std::uint64_t CaptureSignal::generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

void CaptureSignal::bump() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

std::uint64_t CaptureSignal::wait_change(std::uint64_t seen, Clock& clock, Clock::duration limit) {
  // The flag outlives the wait: the timer may fire after it is over.
  auto timed_out = std::make_shared<bool>(false);
  const TimerId timer = clock.schedule_after(limit, [this, timed_out] {
    {
      std::lock_guard lock(mutex_);
      *timed_out = true;
    }
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return generation_ != seen || *timed_out; });
  const std::uint64_t now = generation_;
  lock.unlock();
  clock.cancel(timer);
  return now;
}

CaptureSignal& capture_signal() {
  static CaptureSignal signal;
  return signal;
}

}  // namespace quorvane::devtools
