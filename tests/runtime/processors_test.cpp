#include "runtime/processors.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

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

}  // namespace
