#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.hpp"

using namespace std::chrono_literals;
using quorvane::Clock;
using quorvane::RealClock;
using quorvane::VirtualClock;

namespace {

// Waits (really) until the clock has `count` timers, so a sleeper on another thread is known to
// be asleep before the test advances.
void wait_for_pending(const VirtualClock& clock, std::size_t count) {
  while (clock.pending_timers() != count) std::this_thread::yield();
}

}  // namespace

TEST(VirtualClock, FiresDueTimersInDeadlineOrderOnceWithNowAtTheDeadline) {
  VirtualClock clock;
  const auto t0 = clock.now();
  std::vector<std::string> fired;
  const auto record = [&](std::string name, Clock::duration expected_offset) {
    return [&, name, expected_offset] {
      fired.push_back(name);
      EXPECT_EQ(clock.now() - t0, expected_offset) << name;
    };
  };
  clock.schedule_at(t0 + 30ms, record("c", 30ms));
  clock.schedule_at(t0 + 10ms, record("a1", 10ms));
  clock.schedule_at(t0 + 10ms, record("a2", 10ms));  // tie: scheduling order
  clock.schedule_at(t0 + 20ms, record("b", 20ms));
  clock.schedule_at(t0 + 50ms, record("late", 50ms));

  clock.advance(30ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"a1", "a2", "b", "c"}));
  EXPECT_EQ(clock.now(), t0 + 30ms);
  EXPECT_EQ(clock.pending_timers(), 1u);
  EXPECT_EQ(clock.fired_timers(), 4u);

  clock.advance(15ms);  // nothing due: nothing fires again
  EXPECT_EQ(fired.size(), 4u);
  clock.advance_to(t0 + 50ms);
  EXPECT_EQ(fired.back(), "late");
  EXPECT_EQ(fired.size(), 5u);
  EXPECT_EQ(clock.pending_timers(), 0u);
  EXPECT_EQ(clock.fired_timers(), 5u);
}

TEST(VirtualClock, CancelledTimerNeverFiresAndCancelReportsWhetherItWasPending) {
  VirtualClock clock;
  int fired = 0;
  const auto kept = clock.schedule_after(5ms, [&] { ++fired; });
  const auto dropped = clock.schedule_after(5ms, [&] { fired += 100; });
  EXPECT_TRUE(clock.cancel(dropped));
  EXPECT_FALSE(clock.cancel(dropped));
  clock.advance(10ms);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock.fired_timers(), 1u);  // a cancelled timer is not counted
  EXPECT_FALSE(clock.cancel(kept));  // already fired
}

TEST(VirtualClock, TimersScheduledByCallbacksFireInTheSameAdvanceWhenDue) {
  VirtualClock clock;
  std::vector<int> at_ms;
  const auto t0 = clock.now();
  const auto stamp = [&] {
    at_ms.push_back(static_cast<int>((clock.now() - t0) / 1ms));
  };
  // A chain re-arming itself every 10 ms, and a callback cancelling a later timer.
  std::function<void()> tick = [&] {
    stamp();
    clock.schedule_after(10ms, tick);
  };
  clock.schedule_after(10ms, tick);
  const auto victim = clock.schedule_after(25ms, [&] { at_ms.push_back(-1); });
  clock.schedule_after(15ms, [&] { clock.cancel(victim); });

  clock.advance(35ms);
  EXPECT_EQ(at_ms, (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(clock.pending_timers(), 1u);  // the tick due at 40 ms
}

TEST(VirtualClock, WallTimeFollowsVirtualTime) {
  VirtualClock clock;
  const auto start = clock.wall_now();
  EXPECT_EQ(start, VirtualClock::default_wall_start());
  clock.advance(90s);
  EXPECT_EQ(clock.wall_now() - start, 90s);
}

TEST(VirtualClock, SleepWakesWhenAnotherThreadAdvancesPastTheDeadline) {
  VirtualClock clock;
  auto slept = std::async(std::launch::async, [&] { return clock.sleep_for(10s, {}); });
  wait_for_pending(clock, 1);
  clock.advance(9s);
  EXPECT_EQ(slept.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_TRUE(slept.get());
  EXPECT_EQ(clock.pending_timers(), 0u);
  EXPECT_TRUE(clock.sleep_for(0s, {}));  // already due: returns without anyone advancing
}

TEST(VirtualClock, SleepReturnsFalseWhenStopped) {
  VirtualClock clock;
  std::stop_source stop;
  auto slept = std::async(std::launch::async, [&] { return clock.sleep_for(10s, stop.get_token()); });
  wait_for_pending(clock, 1);
  stop.request_stop();
  EXPECT_FALSE(slept.get());
  EXPECT_EQ(clock.pending_timers(), 0u);  // the sleeper's timer is gone
}

TEST(VirtualClock, WokenSleepersCountAsWakingUntilTheyHaveReturned) {
  VirtualClock clock;
  std::atomic<int> returned = 0;
  std::vector<std::jthread> sleepers;
  for (int i = 0; i < 8; ++i) {
    sleepers.emplace_back([&] {
      if (clock.sleep_for(1s, {})) ++returned;
    });
  }
  wait_for_pending(clock, 8);
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_for_waking_sleepers(30s));
  EXPECT_EQ(clock.waking_sleepers(), 0u);
  sleepers.clear();
  EXPECT_EQ(returned, 8);

  // A sleeper stopped before its deadline never counts, even when time passes the deadline.
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return clock.sleep_for(1s, stop.get_token()); });
  wait_for_pending(clock, 1);
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  clock.advance(2s);
  EXPECT_EQ(clock.waking_sleepers(), 0u);
  EXPECT_TRUE(clock.wait_for_waking_sleepers(0s));
}

TEST(RealClock, RunsTimersOnItsThreadAndHonoursCancel) {
  RealClock clock;
  std::promise<std::thread::id> ran_on;
  std::atomic<int> cancelled_runs = 0;
  const auto doomed = clock.schedule_after(200ms, [&] { ++cancelled_runs; });
  clock.schedule_after(300ms, [&] { ran_on.set_value(std::this_thread::get_id()); });
  EXPECT_TRUE(clock.cancel(doomed));
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
  EXPECT_EQ(cancelled_runs, 0);
}

TEST(RealClock, SleepStoppedEarlyReturnsFalse) {
  RealClock clock;
  std::stop_source stop;
  auto slept = std::async(std::launch::async, [&] { return clock.sleep_for(1h, stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(slept.get());
  EXPECT_TRUE(clock.sleep_for(1ms, {}));
}

TEST(RealClock, DestroyingDropsPendingTimers) {
  std::atomic<int> runs = 0;
  {
    RealClock clock;
    clock.schedule_after(1h, [&] { ++runs; });
  }  // must not wait an hour, must not fire
  EXPECT_EQ(runs, 0);
}
