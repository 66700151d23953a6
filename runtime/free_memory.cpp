#include "runtime/free_memory.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvane {

namespace {

// Long enough for a reply's request and the command behind it to be gone.
constexpr auto kSettle = std::chrono::milliseconds(200);

class Trimmer {
 public:
  void soon() {
    {
      std::lock_guard lock(mutex_);
      due_ = std::chrono::steady_clock::now() + kSettle;
      if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    changed_.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (!due_) {
        changed_.wait(lock, stop, [this] { return due_.has_value(); });
        continue;
      }
      const auto until = *due_;
      // A later call moves the walk on; woken early, look again.
      if (changed_.wait_until(lock, stop, until, [&] { return due_ != until; })) continue;
      if (stop.stop_requested()) break;
      due_.reset();
      lock.unlock();
      return_free_memory();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::jthread worker_;  // last: stopped and joined before the rest goes
};

}  // namespace

void return_free_memory() {
#if defined(__GLIBC__)
  // Every arena, and whole free pages inside the heaps too, not only their tops.
  ::malloc_trim(0);
#endif
}

void give_large_allocations_their_own_pages() {
#if defined(__GLIBC__)
  // Setting it also stops glibc moving it (and the trim threshold) on its own.
  (void)::mallopt(M_MMAP_THRESHOLD, 8 << 20);
#endif
}

void return_free_memory_soon() {
  static Trimmer trimmer;
  trimmer.soon();
}

}  // namespace quorvane
