#include <gtest/gtest.h>

#include "support/log_capture.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/task_runtime.hpp"
#include "support/time_scale.hpp"

using namespace std::chrono_literals;
using quorvane::RealClock;
using quorvane::TaskRuntime;
using quorvane::Timer;
using quorvane::VirtualClock;

namespace {

using LogCapture = quorvane::testing::LogCapture;

// Counts arrivals; lets a test wait (with a generous bound, so a broken pool fails instead of
// hanging) until enough parties are inside at the same time.
class Gate {
 public:
  // Returns false if `parties` never were inside together. `when_full` runs once, under the
  // gate's lock, in the arrival that completes the party: every party is still inside then.
  bool arrive_and_wait(int parties, const std::function<void()>& when_full = {}) {
    std::unique_lock lock(mutex_);
    ++inside_;
    if (inside_ > max_inside_ && inside_ == parties && when_full) when_full();
    max_inside_ = std::max(max_inside_, inside_);
    cv_.notify_all();
    const bool met = cv_.wait_for(lock, quorvane::testing::scaled(30s), [&] { return max_inside_ >= parties; });
    --inside_;
    return met;
  }
  int max_inside() {
    std::lock_guard lock(mutex_);
    return max_inside_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int inside_ = 0;
  int max_inside_ = 0;
};

}  // namespace

TEST(TaskRuntime, SpawnCarriesValuesVoidAndMoveOnlyResults) {
  VirtualClock clock;
  TaskRuntime rt(clock, 2);
  auto number = rt.spawn([] { return 6 * 7; });
  auto text = rt.spawn_blocking([] { return std::string("from the blocking pool"); });
  auto boxed = rt.spawn([] { return std::make_unique<int>(5); });
  std::atomic<bool> ran = false;
  auto nothing = rt.spawn([&] { ran = true; });

  EXPECT_EQ(number.get(), 42);
  EXPECT_EQ(text.get(), "from the blocking pool");
  auto box = boxed.get();
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(**box, 5);
  nothing.join();
  EXPECT_TRUE(nothing.done());
  EXPECT_TRUE(nothing.get().has_value());
  EXPECT_TRUE(ran);
  EXPECT_EQ(number.get().error(), "task result was already taken");
}

TEST(TaskRuntime, ThrowingTaskBecomesTaskPanickedValueAndIsLogged) {
  LogCapture log;
  VirtualClock clock;
  TaskRuntime rt(clock, 2);
  auto thrown = rt.spawn([]() -> int { throw std::runtime_error("disk on fire"); });
  auto odd = rt.spawn_blocking([] { throw 17; });
  EXPECT_EQ(thrown.get().error(), "task panicked");
  EXPECT_EQ(odd.get().error(), "task panicked");
  // The pool survives and keeps working.
  EXPECT_EQ(rt.spawn([] { return 1; }).get(), 1);

  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[quorvane] task panicked: disk on fire\n"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[quorvane] task panicked: unknown exception\n"),
            lines.end());
}

TEST(TaskRuntime, StopTokenReachesTasksThroughTheHandleAndThroughShutdown) {
  VirtualClock clock;
  auto rt = std::make_unique<TaskRuntime>(clock, 2);
  const auto wait_for_stop = [](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait(lock, stop, [] { return false; });
    return std::string("stopped");
  };
  auto one = rt->spawn(wait_for_stop);
  auto worker = rt->spawn(wait_for_stop);
  auto blocking = rt->spawn_blocking(wait_for_stop);

  one.request_stop();
  EXPECT_EQ(one.get(), "stopped");
  EXPECT_FALSE(worker.done());

  rt->shutdown();  // returns only because both tasks honour their tokens
  EXPECT_EQ(worker.get(), "stopped");
  EXPECT_EQ(blocking.get(), "stopped");
}

TEST(TaskRuntime, BlockingPoolGrowsPastTheWorkerCountUpToItsCap) {
  VirtualClock clock;
  {
    // 8 blocking tasks that can only finish together, with 2 workers.
    TaskRuntime rt(clock, 2);
    Gate gate;
    std::vector<quorvane::TaskHandle<bool>> tasks;
    for (int i = 0; i < 8; ++i) tasks.push_back(rt.spawn_blocking([&] { return gate.arrive_and_wait(8); }));
    for (auto& task : tasks) EXPECT_EQ(task.get(), true);
  }
  {
    // With a cap of 3, excess work waits in the queue and still completes.
    TaskRuntime rt(clock, 2, 3);
    Gate gate;
    std::vector<quorvane::TaskHandle<bool>> tasks;
    for (int i = 0; i < 9; ++i) tasks.push_back(rt.spawn_blocking([&] { return gate.arrive_and_wait(3); }));
    for (auto& task : tasks) EXPECT_EQ(task.get(), true);
    EXPECT_EQ(gate.max_inside(), 3);
    EXPECT_LE(rt.blocking_threads(), 3u);
  }
}

TEST(TaskRuntime, IdleBlockingThreadsRetireAndThePoolRegrows) {
  VirtualClock clock;
  TaskRuntime rt(clock, 2, 64, 10ms);
  Gate gate;
  // Counted by the last arrival while all four are inside the gate: a task that reads the count
  // after the gate opened may be descheduled past the idle time and find its siblings retired.
  std::atomic<std::size_t> while_full = 0;
  const auto count = [&] { while_full = rt.blocking_threads(); };
  std::vector<quorvane::TaskHandle<bool>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(rt.spawn_blocking([&] { return gate.arrive_and_wait(4, count); }));
  for (auto& task : tasks) EXPECT_EQ(task.get(), true);
  EXPECT_GE(while_full.load(), 4u);
  while (rt.blocking_threads() != 0) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rt.spawn_blocking([] { return 3; }).get(), 3);
}

TEST(TaskRuntime, AfterShutdownTasksAndTimersAreRefused) {
  VirtualClock clock;
  TaskRuntime rt(clock, 2);
  rt.shutdown();
  EXPECT_EQ(rt.spawn([] { return 1; }).get().error(), "runtime is shut down");
  EXPECT_EQ(rt.spawn_blocking([] {}).get().error(), "runtime is shut down");
  Timer timer = rt.after(1s, [] {});
  EXPECT_FALSE(timer.active());
  EXPECT_EQ(clock.pending_timers(), 0u);
  rt.shutdown();  // idempotent
}

TEST(TaskRuntime, WaitIdleCoversTasksSpawnedByTasks) {
  VirtualClock clock;
  TaskRuntime rt(clock, 2);
  std::atomic<int> leaves = 0;
  rt.spawn([&] {
    for (int i = 0; i < 20; ++i) {
      rt.spawn_blocking([&] {
        std::this_thread::sleep_for(1ms);
        ++leaves;
      });
    }
  });
  rt.wait_idle();
  EXPECT_EQ(leaves, 20);
}

TEST(TaskRuntimeTimers, OneShotRunsOnceOnAWorkerAtItsDeadline) {
  VirtualClock clock;
  TaskRuntime rt(clock, 2);
  std::atomic<int> runs = 0;
  std::thread::id ran_on;
  Timer timer = rt.after(5s, [&] {
    ran_on = std::this_thread::get_id();
    ++runs;
  });
  clock.advance(4s);
  rt.wait_idle();
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(timer.active());
  clock.advance(1s);
  rt.wait_idle();
  EXPECT_EQ(runs, 1);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(timer.active());
  EXPECT_FALSE(timer.cancel());  // already fired
  clock.advance(1h);
  rt.wait_idle();
  EXPECT_EQ(runs, 1);
}

TEST(TaskRuntimeTimers, CancelDestroyAndDetach) {
  VirtualClock clock;
  TaskRuntime rt(clock, 2);
  std::atomic<int> cancelled_runs = 0, dropped_runs = 0, detached_runs = 0;
  Timer cancelled = rt.every(1s, [&] { ++cancelled_runs; });
  { Timer dropped = rt.after(1s, [&] { ++dropped_runs; }); }
  rt.after(1s, [&] { ++detached_runs; }).detach();
  EXPECT_TRUE(cancelled.cancel());
  EXPECT_FALSE(cancelled.cancel());
  clock.advance(10s);
  rt.wait_idle();
  EXPECT_EQ(cancelled_runs, 0);
  EXPECT_EQ(dropped_runs, 0);
  EXPECT_EQ(detached_runs, 1);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(TaskRuntimeTimers, PeriodicDeadlinesDoNotDriftWithHowTimeIsAdvanced) {
  VirtualClock clock;
  TaskRuntime rt(clock, 2);
  std::atomic<int> runs = 0;
  Timer timer = rt.every(10s, [&] { ++runs; });
  // Deadlines are 10, 20, 30, ... s from the start, however the steps fall.
  struct Step { std::chrono::seconds advance; int total_runs; };
  const Step steps[] = {{9s, 0}, {1s, 1}, {15s, 2}, {5s, 3}, {7s, 3}, {3s, 4}, {60s, 10}};
  for (const auto& step : steps) {
    clock.advance(step.advance);
    rt.wait_idle();
    EXPECT_EQ(runs, step.total_runs) << "after advancing " << step.advance.count() << " s";
  }
}

TEST(TaskRuntimeTimers, OverdueFiringsWaitForTheRunningOneInsteadOfOverlapping) {
  VirtualClock clock;
  TaskRuntime rt(clock, 4);
  std::atomic<int> runs = 0, inside = 0, max_inside = 0;
  Timer timer = rt.every(1s, [&] {
    max_inside = std::max(max_inside.load(), ++inside);
    std::this_thread::sleep_for(2ms);  // give an overlapping run the chance to show up
    --inside;
    ++runs;
  });
  clock.advance(25s);  // 25 firings at once
  rt.wait_idle();
  EXPECT_EQ(runs, 25);
  EXPECT_EQ(max_inside, 1);
}

TEST(TaskRuntimeTimers, ThrowingBodyIsLoggedAndThePeriodicTimerGoesOn) {
  LogCapture log;
  VirtualClock clock;
  TaskRuntime rt(clock, 2);
  std::atomic<int> runs = 0;
  Timer timer = rt.every(1s, [&] {
    ++runs;
    throw std::runtime_error("sweep failed");
  });
  clock.advance(3s);
  rt.wait_idle();
  EXPECT_EQ(runs, 3);
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[quorvane] task panicked: sweep failed\n"), 3);
}

TEST(TaskRuntimeTimers, ShutdownCancelsTimersAndStopsARunningBody) {
  VirtualClock clock;
  TaskRuntime rt(clock, 2);
  std::atomic<bool> body_stopped = false;
  std::atomic<bool> body_started = false;
  Timer periodic = rt.every(1s, [&](std::stop_token stop) {
    body_started = true;
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait(lock, stop, [] { return false; });
    body_stopped = true;
  });
  rt.after(1h, [] {}).detach();
  clock.advance(1s);
  while (!body_started) std::this_thread::yield();
  rt.shutdown();
  EXPECT_TRUE(body_stopped);
  EXPECT_FALSE(periodic.active());
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(TaskRuntimeTimers, OnTheRealClockBodiesRunOnWorkersNotOnTheClockThread) {
  RealClock clock;
  TaskRuntime rt(clock, 2);
  std::promise<std::thread::id> clock_thread, body_thread;
  clock.schedule_after(1ms, [&] { clock_thread.set_value(std::this_thread::get_id()); });
  Timer timer = rt.after(1ms, [&] { body_thread.set_value(std::this_thread::get_id()); });
  const auto body = body_thread.get_future().get();
  EXPECT_NE(body, clock_thread.get_future().get());
  EXPECT_NE(body, std::this_thread::get_id());
}
