// The compute thread that whisper's and llama's multi-threaded work runs on: one thread for every
// caller, stops that end a waiting call at once, errors back to the caller, and no OpenMP
// workers left behind once the work is done.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "native/compute_thread.hpp"
#include "support/time_scale.hpp"

namespace quorvane::native {
namespace {

std::size_t process_threads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The thread count once it reaches `want`, or as it stands after a while: a released team's
// workers end on their own time, a moment after the release returns.
std::size_t threads_settling_at(std::size_t want) {
  const auto deadline = std::chrono::steady_clock::now() + quorvane::testing::scaled(std::chrono::seconds(10));
  std::size_t now = process_threads();
  while (now != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = process_threads();
  }
  return now;
}

// Parallel work as ggml's CPU back end does it: a team of `threads` meeting at barriers.
int parallel_work(int threads) {
  std::atomic<int> joined = 0;
#pragma omp parallel num_threads(threads)
  {
    joined.fetch_add(1);
#pragma omp barrier
  }
  return joined.load();
}

TEST(ComputeThread, EveryCallerRunsItsJobsOnTheOneThread) {
  ComputeThread compute;
  std::mutex mutex;
  std::set<std::thread::id> ran_on;
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 3; ++j) {
        EXPECT_TRUE(compute.run([&] {
          std::lock_guard lock(mutex);
          ran_on.insert(std::this_thread::get_id());
        }));
      }
    });
  }
  for (auto& caller : callers) caller.join();
  ASSERT_EQ(ran_on.size(), 1U);
  EXPECT_NE(*ran_on.begin(), std::this_thread::get_id());

  // A job that runs more work runs it at once rather than waiting behind itself.
  bool inner = false;
  EXPECT_TRUE(compute.run([&] { EXPECT_TRUE(compute.run([&] { inner = compute.on_this_thread(); })); }));
  EXPECT_TRUE(inner);

  // A job's exception reaches its caller, and the thread goes on with the next job.
  EXPECT_THROW(compute.run([] { throw std::runtime_error("job failed"); }), std::runtime_error);
  int after = 0;
  EXPECT_TRUE(compute.run([&] { after = 1; }));
  EXPECT_EQ(after, 1);
}

TEST(ComputeThread, AStoppedCallNeverRunsItsJobAndReturnsWhileTheThreadIsBusy) {
  ComputeThread compute;
  std::stop_source already;
  already.request_stop();
  bool ran = false;
  EXPECT_FALSE(compute.run([&] { ran = true; }, already.get_token()));
  EXPECT_FALSE(ran);

  // The thread is held by a long job; a call queued behind it is stopped.
  std::promise<void> release;
  std::promise<void> holding;
  auto busy = std::async(std::launch::async, [&] {
    return compute.run([&] {
      holding.set_value();
      release.get_future().wait();
    });
  });
  holding.get_future().wait();
  std::stop_source stop;
  std::atomic<bool> queued_ran = false;
  auto queued = std::async(std::launch::async, [&] { return compute.run([&] { queued_ran = true; }, stop.get_token()); });
  EXPECT_EQ(queued.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // waits its turn
  stop.request_stop();
  ASSERT_EQ(queued.wait_for(testing::scaled(std::chrono::seconds(5))), std::future_status::ready);
  EXPECT_FALSE(queued.get());
  release.set_value();
  EXPECT_TRUE(busy.get());
  EXPECT_TRUE(compute.run([] {}));  // the stopped job left the queue without running
  EXPECT_FALSE(queued_ran);
}

TEST(ComputeThread, ParallelWorkLeavesNoParkedWorkersBehind) {
  ComputeThread compute;
  ASSERT_TRUE(compute.run([] {}));
  const std::size_t idle = process_threads();
  for (int round = 0; round < 3; ++round) {
    int joined = 0;
    std::size_t during = 0;
    ASSERT_TRUE(compute.run([&] {
      joined = parallel_work(4);
      during = process_threads();
    }));
    EXPECT_EQ(joined, 4);
    EXPECT_EQ(during, idle + 3) << "the team's workers beside the compute thread";
    EXPECT_EQ(threads_settling_at(idle), idle) << "round " << round;
  }

  // The same work on a thread of the caller's keeps its team until released.
  std::thread plain([&] {
    EXPECT_EQ(parallel_work(4), 4);
    EXPECT_EQ(process_threads(), idle + 1 + 3);
    release_openmp_team();
    EXPECT_EQ(threads_settling_at(idle + 1), idle + 1);
  });
  plain.join();
}

}  // namespace
}  // namespace quorvane::native
