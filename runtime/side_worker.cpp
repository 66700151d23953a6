/*
 * Runs offered work exactly once, on the worker thread or on the caller. Both sides race on the
 * work's atomic state, and the one that moves it from Waiting to Running executes the body. The
 * worker takes work from a single slot, and shared ownership keeps a piece alive while either side
 * still refers to it.
 */
#include "runtime/side_worker.hpp"

#include <atomic>

namespace quorvane {

struct SideWorker::Work {
  enum State { Waiting, Running, Done };
  std::function<void()> body;
  std::atomic<int> state{Waiting};
  std::mutex mutex;
  std::condition_variable ended;

  // Whoever moves it from waiting runs it.
  bool claim() {
    int waiting = Waiting;
    return state.compare_exchange_strong(waiting, Running);
  }
  void run_claimed() {
    body();
    // Done is set under the mutex so that finish() cannot test the state, miss this notification
    // and then sleep for good.
    std::lock_guard lock(mutex);
    state = Done;
    ended.notify_all();
  }
};

SideWorker::SideWorker() : thread_([this](std::stop_token stop) { run(stop); }) {}

SideWorker::~SideWorker() {
  thread_.request_stop();
  wake_.notify_all();
}

void SideWorker::run(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<Work> work;
    {
      std::unique_lock lock(mutex_);
      // After a stop request the wait returns the predicate's value, so work still in the slot is
      // taken before the thread ends.
      if (!wake_.wait(lock, stop, [&] { return waiting_ != nullptr; })) return;
      work = std::move(waiting_);
    }
    // The claim fails when finish() got there first; the slot had merely kept a reference.
    if (work->claim()) work->run_claimed();
  }
}

SideWorker::Task::Task(SideWorker& worker, std::function<void()> work)
    : work_(std::make_shared<Work>()) {
  work_->body = std::move(work);
  {
    std::lock_guard lock(worker.mutex_);
    if (worker.waiting_) return;  // the thread has other work to begin first
    worker.waiting_ = work_;
  }
  worker.wake_.notify_one();
}

bool SideWorker::Task::done() const { return work_->state == Work::Done; }

void SideWorker::Task::finish() {
  if (work_->claim()) {
    work_->run_claimed();
    return;
  }
  std::unique_lock lock(work_->mutex);
  work_->ended.wait(lock, [&] { return work_->state == Work::Done; });
}

}  // namespace quorvane
