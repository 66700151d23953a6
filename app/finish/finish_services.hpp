#pragma once
// What finishing recordings hands to, and asks of, subsystems that live elsewhere. Each is a
// struct of std::function registered as managed state by the subsystem that provides it; while
// one is not registered, its step does nothing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace quorvane::finish {

// Recording control: recovery stays away from the working folder while a recording is active.
struct CapturePhase {
  std::function<bool()> is_idle;
};

// Stopped recordings being finished right now (a stop's finalisation, a deferred watcher).
// Recovery runs only while it is 0. Owned here, raised and lowered by whoever finishes.
struct FinishesInFlight {
  std::atomic<std::int64_t> count{0};
};

// Raises the counter for its lifetime, so every path out of a finish lowers it again.
class FinishInFlight {
 public:
  explicit FinishInFlight(FinishesInFlight& counter) : counter_(counter) { ++counter_.count; }
  ~FinishInFlight() { --counter_.count; }
  FinishInFlight(const FinishInFlight&) = delete;
  FinishInFlight& operator=(const FinishInFlight&) = delete;

 private:
  FinishesInFlight& counter_;
};

}  // namespace quorvane::finish
