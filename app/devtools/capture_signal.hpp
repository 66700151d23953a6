#pragma once
// A generation counter of the recording's state, bumped after every "capture:state" event, so
// the browser extension's long poll of the recording state answers as soon as it changes. One
// per process; waits take their time limit from the injected clock.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "runtime/clock.hpp"

namespace quorvane::devtools {

class CaptureSignal {
 public:
  std::uint64_t generation();
  // Counts one change and wakes every waiter.
  void bump();
  // Waits while the generation still equals `seen`, at most `limit` on `clock`; the generation
  // at the end of the wait.
  std::uint64_t wait_change(std::uint64_t seen, Clock& clock, Clock::duration limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
};

CaptureSignal& capture_signal();

}  // namespace quorvane::devtools
