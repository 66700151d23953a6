#include "runtime/processors.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// A thread pinned to fewer processors than the machine has (as taskset or a cpuset leaves a
// process) must size its pools for those, not for the machine.
TEST(Processors, CountTheAffinitySetNotTheMachine) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  EXPECT_EQ(quorvane::usable_processors(), CPU_COUNT(&allowed));

  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  int pinned_count = 0;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof(one), &one) == 0) pinned_count = quorvane::usable_processors();
  });
  pinned.join();
  EXPECT_EQ(pinned_count, 1);
}

// Processors that other work keeps busy are not idle: with a busy loop on each processor of a
// thread's set, that thread is told to use one.
TEST(Processors, IdleCountsOnlyTheProcessorsNothingElseRunsOn) {
  const int usable = quorvane::usable_processors();
  const int idle = quorvane::idle_processors();
  EXPECT_GE(idle, 1);
  EXPECT_LE(idle, usable);

  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  std::vector<int> pair;
  for (int cpu = 0; cpu < CPU_SETSIZE && pair.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) pair.push_back(cpu);
  }
  if (pair.size() < 2) GTEST_SKIP() << "needs two processors";
  auto pin = [&](const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    return ::sched_setaffinity(0, sizeof(set), &set) == 0;
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> loops;
  for (int cpu : pair) {
    loops.emplace_back([&, cpu] {
      if (!pin({cpu})) return;
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  int told = -1;
  std::thread asking([&] {
    if (pin(pair)) told = quorvane::idle_processors(std::chrono::milliseconds(300));
  });
  asking.join();
  stop = true;
  for (auto& loop : loops) loop.join();
  EXPECT_EQ(told, 1) << "both processors of the set ran a busy loop";
}

}  // namespace
