#include "runtime/task_runtime.hpp"

#include <algorithm>

#include "runtime/log.hpp"
#include "runtime/processors.hpp"

namespace quorvane {

namespace detail {

void report_panic(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    logging::log(logging::Area::App, "{}: {}", kPanicked, e.what());
  } catch (...) {
    logging::log(logging::Area::App, "{}: unknown exception", kPanicked);
  }
}

// One timer's life. `mutex` guards everything below it. The clock callback (fire) and the
// runner posted to the worker pool only touch the runtime while `cancelled` is false under the
// mutex; shutdown() cancels every timer before the runtime goes away, so neither can outlive it.
struct TimerState : std::enable_shared_from_this<TimerState> {
  TaskRuntime* runtime;
  Clock* clock;
  Clock::duration period;  // zero for a one-shot
  std::function<void(std::stop_token)> body;
  std::uint64_t key = 0;   // in the runtime's registry
  std::stop_source stop;   // handed to the body; cancel() requests it

  std::mutex mutex;
  bool cancelled = false;  // also set when a one-shot has fired: nothing left to schedule
  TimerId clock_id = 0;
  Clock::time_point deadline;
  unsigned pending = 0;    // firings not yet run
  bool running = false;    // a runner is queued or running

  TimerState(TaskRuntime* rt, Clock* c, Clock::duration p, std::function<void(std::stop_token)> b)
      : runtime(rt), clock(c), period(p), body(std::move(b)) {}

  // Caller holds the mutex.
  void schedule() {
    clock_id = clock->schedule_at(deadline, [self = shared_from_this()] { self->fire(); });
  }

  // On the clock's thread.
  void fire() {
    std::lock_guard lock(mutex);
    if (cancelled) return;
    if (period > Clock::duration::zero()) {
      deadline += period;  // from the previous deadline, not from now: no drift
      schedule();
    } else {
      cancelled = true;
      runtime->forget_timer(key);
    }
    ++pending;
    if (!running) start_runner();
  }

  // Caller holds the mutex.
  void start_runner() {
    running = runtime->post(TaskRuntime::Pool::Worker, [self = shared_from_this()] { self->run(); });
  }

  // On a worker: one run per call, then hands the next pending firing to a fresh job so a
  // busy timer never holds a worker across firings.
  void run() {
    {
      std::lock_guard lock(mutex);
      if (pending == 0 || (cancelled && period > Clock::duration::zero())) {
        running = false;
        pending = 0;
        return;
      }
      --pending;
    }
    try {
      body(stop.get_token());
    } catch (...) {
      report_panic(std::current_exception());
    }
    std::lock_guard lock(mutex);
    running = false;
    if (pending > 0 && !cancelled) start_runner();
  }

  // True if the timer was still active.
  bool cancel(bool unregister) {
    std::lock_guard lock(mutex);
    if (cancelled) return false;
    cancelled = true;
    pending = 0;
    clock->cancel(clock_id);
    stop.request_stop();
    if (unregister) runtime->forget_timer(key);
    return true;
  }
};

}  // namespace detail

// ---- Timer ----

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

Timer::~Timer() { cancel(); }

bool Timer::cancel() {
  if (!state_) return false;
  auto state = std::move(state_);
  return state->cancel(true);
}

void Timer::detach() { state_.reset(); }

bool Timer::active() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->cancelled;
}

// ---- TaskRuntime ----

TaskRuntime::TaskRuntime(Clock& clock, unsigned workers, unsigned blocking_cap,
                         std::chrono::milliseconds blocking_idle)
    : clock_(clock), blocking_cap_(std::max(1u, blocking_cap)), blocking_idle_(blocking_idle) {
  if (workers == 0) workers = static_cast<unsigned>(std::max(2, usable_processors()));
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_loop(); });
}

TaskRuntime::~TaskRuntime() { shutdown(); }

bool TaskRuntime::post(Pool pool, Job job) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    ++outstanding_;
    if (pool == Pool::Worker) {
      worker_queue_.push_back(std::move(job));
      worker_cv_.notify_one();
    } else {
      blocking_queue_.push_back(std::move(job));
      if (idle_blocking_ >= blocking_queue_.size()) {
        blocking_cv_.notify_one();
      } else if (blocking_.size() < blocking_cap_) {
        std::thread thread([this] { blocking_loop(); });
        blocking_.emplace(thread.get_id(), std::move(thread));
      }
      // else: queued until a blocking thread frees up
      finished.swap(retired_);
    }
  }
  for (auto& thread : finished) thread.join();
  return true;
}

void TaskRuntime::worker_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    worker_cv_.wait(lock, [&] { return stopping_ || !worker_queue_.empty(); });
    if (worker_queue_.empty()) return;  // stopping and drained
    Job job = std::move(worker_queue_.front());
    worker_queue_.pop_front();
    lock.unlock();
    job();  // jobs catch their own exceptions
    job = nullptr;  // captured state is released outside the lock
    lock.lock();
    if (--outstanding_ == 0) idle_cv_.notify_all();
  }
}

void TaskRuntime::blocking_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_blocking_;
    const bool has_work = blocking_cv_.wait_for(
        lock, blocking_idle_, [&] { return stopping_ || !blocking_queue_.empty(); });
    --idle_blocking_;
    if (blocking_queue_.empty()) {
      if (stopping_) return;  // shutdown() joins the threads left in blocking_
      if (!has_work) {
        // Idle too long: leave, and let a later post() or shutdown() join this thread.
        auto self = blocking_.find(std::this_thread::get_id());
        retired_.push_back(std::move(self->second));
        blocking_.erase(self);
        return;
      }
      continue;
    }
    Job job = std::move(blocking_queue_.front());
    blocking_queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    if (--outstanding_ == 0) idle_cv_.notify_all();
  }
}

void TaskRuntime::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [&] { return outstanding_ == 0; });
}

std::size_t TaskRuntime::blocking_threads() const {
  std::lock_guard lock(mutex_);
  return blocking_.size();
}

Timer TaskRuntime::after(Clock::duration delay, std::function<void(std::stop_token)> fn) {
  return make_timer(delay, Clock::duration::zero(), std::move(fn));
}

Timer TaskRuntime::after(Clock::duration delay, std::function<void()> fn) {
  return after(delay, [fn = std::move(fn)](std::stop_token) { fn(); });
}

Timer TaskRuntime::every(Clock::duration period, std::function<void(std::stop_token)> fn) {
  // A zero or negative period would fire forever inside one advance: treat it as the smallest.
  period = std::max(period, Clock::duration(1));
  return make_timer(period, period, std::move(fn));
}

Timer TaskRuntime::every(Clock::duration period, std::function<void()> fn) {
  return every(period, [fn = std::move(fn)](std::stop_token) { fn(); });
}

Timer TaskRuntime::make_timer(Clock::duration delay, Clock::duration period,
                              std::function<void(std::stop_token)> fn) {
  auto state = std::make_shared<detail::TimerState>(this, &clock_, period, std::move(fn));
  // Lock order everywhere: timer state, then the registry.
  std::lock_guard state_lock(state->mutex);
  {
    std::lock_guard lock(timers_mutex_);
    if (timers_closed_) return Timer();
    state->key = next_timer_key_++;
    timers_.emplace(state->key, state);
  }
  state->deadline = clock_.now() + delay;
  state->schedule();
  return Timer(state);
}

void TaskRuntime::forget_timer(std::uint64_t key) {
  std::lock_guard lock(timers_mutex_);
  timers_.erase(key);
}

void TaskRuntime::shutdown() {
  std::lock_guard once(shutdown_mutex_);
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
  }
  shutdown_source_.request_stop();

  std::vector<std::shared_ptr<detail::TimerState>> timers;
  {
    std::lock_guard lock(timers_mutex_);
    timers_closed_ = true;
    for (auto& [key, weak] : timers_) {
      if (auto timer = weak.lock()) timers.push_back(std::move(timer));
    }
    timers_.clear();
  }
  for (auto& timer : timers) timer->cancel(false);

  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(workers_);
    for (auto& [id, thread] : blocking_) threads.push_back(std::move(thread));
    blocking_.clear();
    for (auto& thread : retired_) threads.push_back(std::move(thread));
    retired_.clear();
  }
  worker_cv_.notify_all();
  blocking_cv_.notify_all();
  for (auto& thread : threads) thread.join();
}

}  // namespace quorvane
