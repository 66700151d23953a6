#pragma once
// The one task runtime: a fixed worker pool for short async work, a growing blocking pool for
// CPU-bound, file and child-process work, and one-shot and periodic timers on the injected Clock.
//
// Errors never cross threads as exceptions. A task that throws is logged as
// "[quorvane] task panicked: <what>" and its handle reports the error value "task panicked".
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"

namespace quorvane {

class TaskRuntime;

namespace detail {

// Callables may take a std::stop_token as their only parameter, or nothing.
template <class F>
struct TaskTraits {
  static constexpr bool takes_stop = std::is_invocable_v<F&, std::stop_token>;
  static_assert(takes_stop || std::is_invocable_v<F&>,
                "a task takes no parameter or a std::stop_token");
  using value_type = std::conditional_t<takes_stop, std::invoke_result<F&, std::stop_token>,
                                        std::invoke_result<F&>>::type;
};

template <class F>
decltype(auto) invoke_task(F& fn, std::stop_token stop) {
  if constexpr (TaskTraits<F>::takes_stop) {
    return fn(std::move(stop));
  } else {
    return fn();
  }
}

// Logs "task panicked: <what>" for the exception being handled.
void report_panic(std::exception_ptr error);

inline constexpr const char* kPanicked = "task panicked";
inline constexpr const char* kShutDown = "runtime is shut down";

template <class T>
struct TaskState {
  std::mutex mutex;
  std::condition_variable done_cv;
  std::optional<Result<T>> result;
  bool taken = false;
  std::stop_source stop;

  void finish(Result<T> value) {
    std::lock_guard lock(mutex);
    result.emplace(std::move(value));
    done_cv.notify_all();
  }
};

struct TimerState;

}  // namespace detail

// The caller's view of one spawned task. Copies share the same task.
template <class T>
class TaskHandle {
 public:
  // Waits until the task has finished (or was refused).
  void join() const {
    std::unique_lock lock(state_->mutex);
    state_->done_cv.wait(lock, [&] { return state_->result.has_value(); });
  }

  // Waits, then hands over the result: the value, "task panicked", or "runtime is shut down".
  // The value is moved out, so only the first call gets it; later calls get an error.
  Result<T> get() {
    std::unique_lock lock(state_->mutex);
    state_->done_cv.wait(lock, [&] { return state_->result.has_value(); });
    if (state_->taken) return fail("task result was already taken");
    state_->taken = true;
    return std::move(*state_->result);
  }

  bool done() const {
    std::lock_guard lock(state_->mutex);
    return state_->result.has_value();
  }

  // Asks the task to stop through its std::stop_token; a task that takes none is unaffected.
  void request_stop() { state_->stop.request_stop(); }

 private:
  friend class TaskRuntime;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

// A scheduled timer. RAII: destroying the handle cancels the timer unless detach() was called;
// a detached timer lives until it fires (one-shot), is cancelled by shutdown(), or forever.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& other) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Stops future runs and requests stop on a run in progress (it is not waited for).
  // True if the timer was still active: a one-shot that had not fired, a periodic not cancelled.
  bool cancel();
  // Lets the timer outlive this handle.
  void detach();
  // True while a one-shot has not fired yet or a periodic timer has not been cancelled.
  bool active() const;

 private:
  friend class TaskRuntime;
  explicit Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TimerState> state_;
};

class TaskRuntime {
 public:
  // workers == 0 means usable_processors(), at least 2. Blocking threads are
  // created on demand up to blocking_cap (excess work queues) and retire after blocking_idle
  // without work.
  explicit TaskRuntime(Clock& clock, unsigned workers = 0, unsigned blocking_cap = 64,
                       std::chrono::milliseconds blocking_idle = std::chrono::seconds(10));
  ~TaskRuntime();  // calls shutdown()
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  Clock& clock() { return clock_; }

  // Runs fn on the worker pool. Keep worker tasks short and non-blocking; a task that joins
  // another task can starve the pool.
  template <class F>
  TaskHandle<typename detail::TaskTraits<std::decay_t<F>>::value_type> spawn(F&& fn) {
    return submit(Pool::Worker, std::forward<F>(fn));
  }

  // Runs fn on the blocking pool (waiting on children, files, heavy computation).
  template <class F>
  TaskHandle<typename detail::TaskTraits<std::decay_t<F>>::value_type> spawn_blocking(F&& fn) {
    return submit(Pool::Blocking, std::forward<F>(fn));
  }

  // Timers on the injected clock. Bodies run on the worker pool, never on the clock's thread,
  // and may take a std::stop_token (stopped by Timer::cancel() and shutdown()).
  //
  // every(): the first run is one period from now; each next deadline is the previous deadline
  // plus the period, so the schedule does not drift. Runs never overlap: a firing that comes due
  // while the previous run is still going is delayed, not skipped, and starts as soon as that run
  // returns. So N elapsed periods always mean N runs; a body slower than its period falls behind.
  // After shutdown() both return an inactive Timer.
  Timer after(Clock::duration delay, std::function<void(std::stop_token)> fn);
  Timer after(Clock::duration delay, std::function<void()> fn);
  Timer every(Clock::duration period, std::function<void(std::stop_token)> fn);
  Timer every(Clock::duration period, std::function<void()> fn);

  // Blocks until no task is queued or running in either pool (timer bodies included). Tests
  // call it after VirtualClock::advance(). Never call it from inside a task.
  void wait_idle();

  // Refuses new tasks and timers, requests stop on every task, cancels all timers, lets queued
  // tasks run to completion (their stop is already requested) and joins every thread.
  // Idempotent. Never call it from inside a task.
  void shutdown();

  // Blocking threads alive right now (for tests of the on-demand growth and retirement).
  std::size_t blocking_threads() const;

 private:
  enum class Pool { Worker, Blocking };
  using Job = std::move_only_function<void()>;
  friend struct detail::TimerState;

  template <class F>
  TaskHandle<typename detail::TaskTraits<std::decay_t<F>>::value_type> submit(Pool pool, F&& fn);

  // Queues job; false once the runtime is shut down (job is dropped).
  bool post(Pool pool, Job job);
  void worker_loop();
  void blocking_loop();
  Timer make_timer(Clock::duration delay, Clock::duration period,
                   std::function<void(std::stop_token)> fn);
  void forget_timer(std::uint64_t key);

  Clock& clock_;
  const unsigned blocking_cap_;
  const std::chrono::milliseconds blocking_idle_;
  std::stop_source shutdown_source_;

  mutable std::mutex mutex_;
  std::condition_variable worker_cv_;
  std::condition_variable blocking_cv_;
  std::condition_variable idle_cv_;
  std::deque<Job> worker_queue_;
  std::deque<Job> blocking_queue_;
  std::size_t outstanding_ = 0;  // queued plus running jobs, both pools
  bool accepting_ = true;
  bool stopping_ = false;        // pools exit once their queues are empty
  unsigned idle_blocking_ = 0;
  std::vector<std::thread> workers_;
  std::unordered_map<std::thread::id, std::thread> blocking_;
  std::vector<std::thread> retired_;  // blocking threads that left; joined later

  std::mutex timers_mutex_;
  bool timers_closed_ = false;
  std::uint64_t next_timer_key_ = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<detail::TimerState>> timers_;

  std::mutex shutdown_mutex_;
};

template <class F>
TaskHandle<typename detail::TaskTraits<std::decay_t<F>>::value_type> TaskRuntime::submit(
    Pool pool, F&& fn) {
  using Fn = std::decay_t<F>;
  using T = typename detail::TaskTraits<Fn>::value_type;
  auto state = std::make_shared<detail::TaskState<T>>();
  Job job = [state, fn = Fn(std::forward<F>(fn)), shutdown = shutdown_source_.get_token()]() mutable {
    // Shutdown reaches the task through its own stop source, also when it was still queued.
    std::stop_callback link(shutdown, [&state] { state->stop.request_stop(); });
    try {
      if constexpr (std::is_void_v<T>) {
        detail::invoke_task(fn, state->stop.get_token());
        state->finish({});
      } else {
        state->finish(detail::invoke_task(fn, state->stop.get_token()));
      }
    } catch (...) {
      detail::report_panic(std::current_exception());
      state->finish(fail(detail::kPanicked));
    }
  };
  if (!post(pool, std::move(job))) state->finish(fail(detail::kShutDown));
  return TaskHandle<T>(std::move(state));
}

}  // namespace quorvane
