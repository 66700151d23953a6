#pragma once
// One thread kept to run a short piece of work beside the thread that needs its result, for
// work too short to pay for a thread of its own (starting one took from 60 µs to a millisecond
// on a loaded machine; waking a waiting one, tens of µs). The work is offered, the caller goes
// on with its own, and finish() then takes the result: work the thread has not begun by then is
// taken back and run by the caller, so a late wake-up costs no more than running it in line.
// Work offered while other work waits for the thread is simply run by its caller at finish().
//
// The work must not throw; its captures must outlive finish(), which the task's destructor
// calls on every path.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quorvane {

class SideWorker {
 public:
  SideWorker();
  ~SideWorker();
  SideWorker(const SideWorker&) = delete;
  SideWorker& operator=(const SideWorker&) = delete;

  struct Work;
  // One offered piece of work.
  class Task {
   public:
    Task(SideWorker& worker, std::function<void()> work);
    ~Task() { finish(); }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    // Whether the work has run to its end (on either thread).
    bool done() const;
    // Returns once the work has run: here, if the worker has not begun it.
    void finish();

   private:
    std::shared_ptr<Work> work_;
  };

 private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::shared_ptr<Work> waiting_;
  std::jthread thread_;  // last: stopped and joined before the state above goes
};

}  // namespace quorvane
