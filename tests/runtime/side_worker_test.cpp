#include "runtime/side_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

// Work the side thread has begun is waited for; work it has not begun is taken back and run by
// the caller, and so is work offered while other work waits for the thread. Every piece runs
// exactly once, and a task left without finish() still runs before its scope ends.
TEST(SideWorkerTest, WorkRunsOnceOnTheSideOrTakenBack) {
  std::vector<std::atomic<int>> runs(5);
  std::vector<std::thread::id> ran_on(5);
  auto work = [&](int n) {
    return [&, n] {
      ran_on[n] = std::this_thread::get_id();
      ++runs[n];
    };
  };
  const auto here = std::this_thread::get_id();
  std::optional<SideWorker> worker(std::in_place);
  {
    std::latch begun(1), release(1);
    SideWorker::Task busy(*worker, [&] {
      begun.count_down();
      release.wait();
      work(0)();
    });
    begun.wait();  // the side thread is inside the first piece
    SideWorker::Task waiting(*worker, work(1));  // waits for the thread, which is busy
    SideWorker::Task behind(*worker, work(2));   // another piece waits already
    behind.finish();
    waiting.finish();
    EXPECT_TRUE(waiting.done() && behind.done());
    EXPECT_FALSE(busy.done());
    release.count_down();
    busy.finish();
    EXPECT_TRUE(busy.done());
    EXPECT_NE(ran_on[0], here);
    EXPECT_EQ(ran_on[1], here);
    EXPECT_EQ(ran_on[2], here);
  }
  { SideWorker::Task unfinished(*worker, work(3)); }
  EXPECT_EQ(runs[3], 1);
  // Offered while the thread is busy, and the worker then destroyed: it still runs once. (A
  // fresh worker: the first one may still hold a piece taken back, so it would not take another.)
  worker.emplace();
  {
    std::latch begun(1), release(1);
    SideWorker::Task busy(*worker, [&] {
      begun.count_down();
      release.wait();
    });
    begun.wait();
    SideWorker::Task last(*worker, work(4));
    release.count_down();
    worker.reset();  // joins the thread
    last.finish();
  }
  for (auto& count : runs) EXPECT_EQ(count, 1);
}

// Many callers at once, each offering its work and finishing it while the others do: every
// result is there after finish(), whichever thread made it.
TEST(SideWorkerTest, ResultsAreThereAfterFinishUnderManyCallers) {
  SideWorker worker;
  constexpr int kCallers = 8, kRounds = 200;
  std::atomic<int> wrong{0};
  std::vector<std::jthread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int r = 0; r < kRounds; ++r) {
        std::vector<int> result;
        SideWorker::Task task(worker, [&] { result.assign(64, c * kRounds + r); });
        task.finish();
        if (result.size() != 64 || result.back() != c * kRounds + r) ++wrong;
      }
    });
  }
  callers.clear();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace quorvane
