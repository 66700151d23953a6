// The thread-count trial: the counts it climbs through and where it stops over given timings,
// and on the real ggml CPU back end, one thread without a trial for a caller that has one processor.
#include "native/thread_choice.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "runtime/processors.hpp"

namespace quorvane::native {
namespace {

TEST(ThreadChoice, CountsTriedGrowToTheMostAllowed) {
  const std::vector<std::pair<int, std::vector<int>>> cases = {
      {0, {1}},
      {1, {1}},
      {5, {1, 2, 3, 4, 5}},
      {8, {1, 2, 3, 4, 6, 8}},
      {15, {1, 2, 3, 4, 6, 8, 12, 15}},
  };
  for (const auto& [most, counts] : cases) EXPECT_EQ(trial_counts(most), counts) << most;
}

TEST(ThreadChoice, ClimbsWhileEachCountIsClearlyFaster) {
  struct Case {
    const char* name;
    int most;
    std::map<int, double> seconds;  // a count missing here fails
    int chosen;
    std::vector<int> tried;
  };
  const std::vector<Case> cases = {
      {"two beat one, three lose", 8, {{1, 0.030}, {2, 0.020}, {3, 0.025}, {4, 0.010}}, 2, {1, 2, 3}},
      {"every count faster", 8, {{1, 0.08}, {2, 0.04}, {3, 0.03}, {4, 0.02}, {6, 0.015}, {8, 0.01}}, 8,
       {1, 2, 3, 4, 6, 8}},
      {"a gain within the noise is none", 8, {{1, 0.020}, {2, 0.019}}, 1, {1, 2}},
      {"a failed count keeps the best so far", 8, {{1, 0.03}, {2, 0.02}}, 2, {1, 2}},
      {"one allowed: nothing tried", 1, {}, 1, {}},
      {"a collapsed count is given up after one pair", 8, {{1, 0.01}, {2, 0.1}}, 1, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    const auto choice = climb_thread_counts(c.most, [&](int threads) {
      ++runs;
      const auto found = c.seconds.find(threads);
      return found == c.seconds.end() ? -1.0 : found->second;
    });
    EXPECT_EQ(choice.threads, c.chosen);
    std::vector<int> tried;
    for (const auto& trial : choice.trials) {
      tried.push_back(trial.threads);
      EXPECT_DOUBLE_EQ(trial.seconds, c.seconds.at(trial.threads));
    }
    EXPECT_EQ(tried, c.tried);
    if (c.most == 1) {
      EXPECT_EQ(runs, 0);
    }
    if (c.seconds.size() == 2 && c.seconds.at(2) > 3 * c.seconds.at(1)) {
      EXPECT_EQ(runs, 4) << "two first runs, then one pair";
    }
  }
}

// Run on a thread of its own, whose affinity its OpenMP team inherits.
ThreadChoice choice_on(const std::vector<int>& processors, int most) {
  ThreadChoice choice;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : processors) CPU_SET(cpu, &set);
    if (!processors.empty() && ::sched_setaffinity(0, sizeof(set), &set) != 0) return;
    choice = choose_thread_count(most);
  }).join();
  return choice;
}

TEST(ThreadChoice, OnTheRealBackEndStaysWithinWhatTheCallerMayUse) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  std::vector<int> processors;
  for (int cpu = 0; cpu < CPU_SETSIZE && processors.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
  }
  // A caller on one processor is given one thread whatever it asks, with no trial to be
  // misled by the moment's load.
  const auto pinned = choice_on({processors.front()}, 8);
  EXPECT_EQ(pinned.threads, 1);
  EXPECT_TRUE(pinned.trials.empty());

  if (processors.size() < 2) GTEST_SKIP() << "needs two processors";
  const auto two = choice_on(processors, 8);
  EXPECT_GE(two.threads, 1);
  EXPECT_LE(two.threads, 2);
  ASSERT_EQ(two.trials.size(), 2U) << "the trial did not run on the back end, or tried past two";
  EXPECT_EQ(two.trials[1].threads, 2);
  for (const auto& trial : two.trials) EXPECT_GT(trial.seconds, 0);

  const int most = std::min(usable_processors(), 8);
  const auto unpinned = choice_on({}, most);
  EXPECT_GE(unpinned.threads, 1);
  EXPECT_LE(unpinned.threads, most);
  EXPECT_FALSE(unpinned.trials.empty());
}

}  // namespace
}  // namespace quorvane::native
