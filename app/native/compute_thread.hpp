#pragma once
// One long-lived thread on which a library's multi-threaded ggml work runs, a job at a time.
//
// ggml's CPU back end computes each graph with an OpenMP team that belongs to the calling
// thread and stays behind, its workers parked, when the work ends. Once the process holds more
// such workers than it may use processors, OpenMP cuts every worker's spin at each barrier short
// and puts it to sleep instead, so a run beside another thread's parked team takes about twice
// as long. Jobs run here share one team, and the team is released whenever no job is waiting,
// so an idle library leaves no workers behind to slow down another one.
//
// Contract:
// - Jobs run in order of arrival; `run` returns once its job has run (its exception, if any,
//   is rethrown to the caller).
// - A job whose stop token is requested before it starts never runs: `run` then returns false
//   at once, even while another job is running.
// - A job that calls `run` again (from the thread itself) runs the inner job at once.
// - When a job ends and none is waiting, the thread's OpenMP team is released before `run`
//   returns.
// - The destructor runs the jobs already queued, then joins.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quorvane::native {

// Releases the calling thread's OpenMP team, if it has one (its workers exit); the next
// parallel work on the thread builds a new one. Must not be called inside parallel work.
void release_openmp_team();

class ComputeThread {
 public:
  ComputeThread();
  ~ComputeThread();
  ComputeThread(const ComputeThread&) = delete;
  ComputeThread& operator=(const ComputeThread&) = delete;

  bool run(const std::function<void()>& job, std::stop_token cancel = {});

  bool on_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Entry {
    const std::function<void()>* job = nullptr;
    bool started = false;
    bool done = false;
    std::exception_ptr error;
  };
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;  // the thread: a job arrived, or stopping
  std::condition_variable done_;  // callers: a job ended, or a stop was requested
  std::deque<std::shared_ptr<Entry>> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is built
};

}  // namespace quorvane::native
