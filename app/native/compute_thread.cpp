#include "native/compute_thread.hpp"

#include <omp.h>

#include <algorithm>

namespace quorvane::native {

void release_openmp_team() {
  // The host device only: pausing every device would also start the offload plugins.
  (void)omp_pause_resource(omp_pause_soft, omp_get_initial_device());
}

ComputeThread::ComputeThread() : thread_([this] { loop(); }) {}

ComputeThread::~ComputeThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool ComputeThread::run(const std::function<void()>& job, std::stop_token cancel) {
  if (cancel.stop_requested()) return false;
  if (on_this_thread()) {
    job();
    return true;
  }
  auto entry = std::make_shared<Entry>();
  entry->job = &job;
  // Before the lock: a callback of a stop already requested runs here, and it takes the lock.
  std::stop_callback on_stop(cancel, [this] {
    std::lock_guard lock(mutex_);
    done_.notify_all();
  });
  std::unique_lock lock(mutex_);
  queue_.push_back(entry);
  wake_.notify_one();
  done_.wait(lock, [&] { return entry->done || (!entry->started && cancel.stop_requested()); });
  if (!entry->done) {
    std::erase(queue_, entry);
    return false;
  }
  if (entry->error) std::rethrow_exception(entry->error);
  return true;
}

void ComputeThread::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, with nothing left to run
    auto entry = queue_.front();
    queue_.pop_front();
    entry->started = true;
    lock.unlock();
    try {
      (*entry->job)();
    } catch (...) {
      entry->error = std::current_exception();
    }
    lock.lock();
    if (queue_.empty()) {
      // Released before the caller hears of the end, so nothing parked outlives the work.
      lock.unlock();
      release_openmp_team();
      lock.lock();
    }
    entry->done = true;
    done_.notify_all();
  }
}

}  // namespace quorvane::native
