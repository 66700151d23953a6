#pragma once
// The one source of time for every timed rule (countdowns, stall watchdogs, sweeps, debounces).
// Production code uses RealClock; tests inject VirtualClock and move time by hand, so timed
// behaviour runs instantly and deterministically.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>

namespace quorvane {

// Identifies a scheduled timer; 0 is never handed out.
using TimerId = std::uint64_t;

class Clock {
 public:
  // Monotonic time. Both implementations use this type; VirtualClock starts at the epoch (zero).
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  using Callback = std::function<void()>;

  virtual ~Clock() = default;

  virtual time_point now() const = 0;
  // Calendar time, for values shown to people or stored as dates.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;

  // Runs callback once when now() reaches deadline. A deadline already passed fires as soon as
  // the clock next gets to run timers. Callbacks run on the clock's own thread (RealClock) or on
  // the thread that advances it (VirtualClock), never under the clock's lock: they may schedule
  // or cancel timers. Keep them short; post real work elsewhere.
  virtual TimerId schedule_at(time_point deadline, Callback callback) = 0;
  TimerId schedule_after(duration delay, Callback callback) {
    return schedule_at(now() + delay, std::move(callback));
  }

  // True if the timer had not fired yet (it now never will); false if it already fired, was
  // cancelled before or is unknown. A callback that is running right now is not interrupted.
  virtual bool cancel(TimerId id) = 0;

  // Blocks until now() reaches deadline; false if stop was requested first.
  virtual bool sleep_until(time_point deadline, std::stop_token stop) = 0;
  bool sleep_for(duration delay, std::stop_token stop) {
    return sleep_until(now() + delay, std::move(stop));
  }
};

namespace detail {

// Pending timers ordered by (deadline, id): ids grow, so ties fire in scheduling order. Not
// locked itself; each clock guards it with its own mutex.
class TimerQueue {
 public:
  using time_point = Clock::time_point;

  TimerId add(time_point deadline, Clock::Callback callback);
  // True when the timer was still pending.
  bool remove(TimerId id);
  bool empty() const { return queue_.empty(); }
  std::size_t size() const { return queue_.size(); }
  time_point earliest() const { return queue_.begin()->first.first; }  // not empty
  // Takes the earliest timer out: its deadline and callback.
  std::pair<time_point, Clock::Callback> pop_earliest();

 private:
  std::map<std::pair<time_point, TimerId>, Clock::Callback> queue_;
  std::unordered_map<TimerId, time_point> deadlines_;
  TimerId next_id_ = 1;
};

}  // namespace detail

// Steady and system clocks plus one timer thread. Pending timers are dropped on destruction.
class RealClock final : public Clock {
 public:
  RealClock();
  ~RealClock() override;
  RealClock(const RealClock&) = delete;
  RealClock& operator=(const RealClock&) = delete;

  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  TimerId schedule_at(time_point deadline, Callback callback) override;
  bool cancel(TimerId id) override;
  bool sleep_until(time_point deadline, std::stop_token stop) override;

 private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  detail::TimerQueue timers_;
  std::jthread thread_;  // last member: starts after the state above exists
};

// Time that moves only when a test says so.
//
// advance()/advance_to() fire every timer that falls due inside the window on the calling
// thread, in deadline order (ties in scheduling order), each exactly once, with now() equal to
// the timer's deadline while its callback runs. Timers scheduled by a callback that fall inside
// the window fire in the same call. A timer whose deadline is already past when scheduled fires
// on the next advance (even advance(0)) with now() unchanged, since time never goes backwards.
// Advance from one thread at a time.
//
// sleep_until() blocks until another thread advances past the deadline; a sleeper is an ordinary
// timer while it waits, so pending_timers() counts it (tests use that to know it is asleep).
// A sleeper whose deadline was reached counts as waking until its own thread has returned from
// sleep_until(): wait_for_waking_sleepers() lets the advancing thread know that every sleeper it
// woke is running again, however late a loaded machine schedules it.
class VirtualClock final : public Clock {
 public:
  // wall_now() is wall_start plus the virtual time elapsed.
  explicit VirtualClock(std::chrono::system_clock::time_point wall_start = default_wall_start());

  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  TimerId schedule_at(time_point deadline, Callback callback) override;
  bool cancel(TimerId id) override;
  bool sleep_until(time_point deadline, std::stop_token stop) override;

  void advance(duration step);
  void advance_to(time_point target);

  // Timers scheduled and not yet fired or cancelled (sleepers included).
  std::size_t pending_timers() const;
  // Timers fired so far: tells one sleep from the next even when the woken sleeper schedules
  // its next timer before the advancing thread looks at pending_timers() again.
  std::uint64_t fired_timers() const;
  // Sleepers woken by an advance that have not yet returned from sleep_until().
  std::size_t waking_sleepers() const;
  // Blocks (in real time, at most `limit`) until no woken sleeper is still waking; false on the limit.
  bool wait_for_waking_sleepers(std::chrono::steady_clock::duration limit) const;

  // 2024-01-01T00:00:00Z: fixed, so tests that print dates are reproducible.
  static std::chrono::system_clock::time_point default_wall_start();

 private:
  mutable std::mutex mutex_;
  time_point now_{};
  std::chrono::system_clock::time_point wall_start_;
  detail::TimerQueue timers_;
  std::uint64_t fired_ = 0;
  std::size_t waking_ = 0;
  mutable std::condition_variable woken_returned_;
};

}  // namespace quorvane
