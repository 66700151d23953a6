#include "runtime/clock.hpp"

#include <exception>
#include <memory>

#include "runtime/log.hpp"

namespace quorvane {
namespace {

// A throwing timer callback must not take the clock thread (or a test) down with it.
void run_callback(const Clock::Callback& callback) {
  try {
    callback();
  } catch (const std::exception& e) {
    logging::log(logging::Area::App, "timer callback failed: {}", e.what());
  } catch (...) {
    logging::log(logging::Area::App, "timer callback failed: unknown exception");
  }
}

}  // namespace

// ---- TimerQueue ----

TimerId detail::TimerQueue::add(time_point deadline, Clock::Callback callback) {
  const TimerId id = next_id_++;
  queue_.emplace(std::pair{deadline, id}, std::move(callback));
  deadlines_.emplace(id, deadline);
  return id;
}

bool detail::TimerQueue::remove(TimerId id) {
  auto found = deadlines_.find(id);
  if (found == deadlines_.end()) return false;
  queue_.erase(std::pair{found->second, id});
  deadlines_.erase(found);
  return true;
}

std::pair<Clock::time_point, Clock::Callback> detail::TimerQueue::pop_earliest() {
  auto node = queue_.extract(queue_.begin());
  deadlines_.erase(node.key().second);
  return {node.key().first, std::move(node.mapped())};
}

// ---- RealClock ----

RealClock::RealClock() : thread_([this](std::stop_token stop) { run(stop); }) {}

RealClock::~RealClock() {
  thread_.request_stop();
  thread_.join();
}

Clock::time_point RealClock::now() const { return std::chrono::steady_clock::now(); }

std::chrono::system_clock::time_point RealClock::wall_now() const {
  return std::chrono::system_clock::now();
}

TimerId RealClock::schedule_at(time_point deadline, Callback callback) {
  std::lock_guard lock(mutex_);
  const TimerId id = timers_.add(deadline, std::move(callback));
  wake_.notify_one();
  return id;
}

bool RealClock::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  return timers_.remove(id);
}

bool RealClock::sleep_until(time_point deadline, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

void RealClock::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (timers_.empty()) {
      wake_.wait(lock, stop, [&] { return !timers_.empty(); });
      continue;
    }
    const time_point deadline = timers_.earliest();
    if (std::chrono::steady_clock::now() < deadline) {
      // Wake early only when an earlier timer arrives.
      wake_.wait_until(lock, stop, deadline, [&] { return !timers_.empty() && timers_.earliest() < deadline; });
      continue;
    }
    auto [due, callback] = timers_.pop_earliest();
    lock.unlock();
    run_callback(callback);
    lock.lock();
  }
}

// ---- VirtualClock ----

VirtualClock::VirtualClock(std::chrono::system_clock::time_point wall_start)
    : wall_start_(wall_start) {}

std::chrono::system_clock::time_point VirtualClock::default_wall_start() {
  return std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
}

Clock::time_point VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::system_clock::time_point VirtualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           now_.time_since_epoch());
}

TimerId VirtualClock::schedule_at(time_point deadline, Callback callback) {
  std::lock_guard lock(mutex_);
  return timers_.add(deadline, std::move(callback));
}

bool VirtualClock::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  return timers_.remove(id);
}

bool VirtualClock::sleep_until(time_point deadline, std::stop_token stop) {
  struct Wake {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool reached = false;
    bool abandoned = false;  // stopped first: a late firing must not count it as waking
  };
  if (deadline <= now()) return true;  // no one would ever advance to a past deadline
  auto wake = std::make_shared<Wake>();
  // Lock order: the sleeper's own mutex, then the clock's.
  const TimerId id = schedule_at(deadline, [this, wake] {
    std::lock_guard lock(wake->mutex);
    if (wake->abandoned) return;
    wake->reached = true;
    {
      std::lock_guard clock_lock(mutex_);
      ++waking_;
    }
    wake->cv.notify_all();
  });
  std::unique_lock lock(wake->mutex);
  if (wake->cv.wait(lock, stop, [&] { return wake->reached; })) {
    std::lock_guard clock_lock(mutex_);
    --waking_;
    woken_returned_.notify_all();
    return true;
  }
  wake->abandoned = true;
  lock.unlock();
  cancel(id);
  return false;
}

std::size_t VirtualClock::waking_sleepers() const {
  std::lock_guard lock(mutex_);
  return waking_;
}

bool VirtualClock::wait_for_waking_sleepers(std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(mutex_);
  return woken_returned_.wait_for(lock, limit, [&] { return waking_ == 0; });
}

void VirtualClock::advance(duration step) { advance_to(now() + step); }

void VirtualClock::advance_to(time_point target) {
  std::unique_lock lock(mutex_);
  while (!timers_.empty() && timers_.earliest() <= target) {
    auto [deadline, callback] = timers_.pop_earliest();
    if (deadline > now_) now_ = deadline;
    ++fired_;
    lock.unlock();
    run_callback(callback);
    lock.lock();
  }
  if (target > now_) now_ = target;
}

std::size_t VirtualClock::pending_timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

std::uint64_t VirtualClock::fired_timers() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

}  // namespace quorvane
