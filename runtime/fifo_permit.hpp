#pragma once
// One permit, handed out first come, first served. A waiter may give up through its stop token;
// its place in the line is then skipped, so those behind it are not held up.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>

namespace quorvane {

class FifoPermit {
 public:
  class Held {
   public:
    Held(Held&& other) noexcept : permit_(std::exchange(other.permit_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() { release(); }
    void release();

   private:
    friend class FifoPermit;
    explicit Held(FifoPermit* permit) : permit_(permit) {}
    FifoPermit* permit_;
  };
  Held acquire();
  // The permit, or none when `stop` was requested first. A permit that arrives together with the
  // stop request is handed over; the caller decides what to do with it.
  std::optional<Held> acquire(std::stop_token stop);
  // Callers that asked and do not hold it yet.
  std::size_t waiting() const;

 private:
  void advance();  // under the lock: next ticket that still waits

  mutable std::mutex mutex_;
  std::condition_variable_any turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> abandoned_;
};

}  // namespace quorvane
