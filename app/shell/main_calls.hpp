#pragma once
// Calls from other threads onto the GTK main loop that their callers wait for. Once the loop is
// closed (a quit was asked for, or the loop has returned) nothing more runs for another thread:
// a caller still waiting is released with a failure and later calls fail at once, so no thread
// ever waits on a loop that will not turn again (quit joins such threads).
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace quorvane::shell {

class MainCalls {
 public:
  // What queues a function on the main loop.
  using Post = std::function<void(std::function<void()>)>;

  // Queues `body` through `post` and waits until it has run; false when the loop closed first,
  // in which case the body never runs. An exception thrown by the body is rethrown here.
  bool run_and_wait(std::function<void()> body, const Post& post);
  // From now on nothing runs for a waiting caller; the ones waiting now are released.
  void close();
  bool closed() const;

 private:
  struct Call {
    enum class State { Waiting, Running, Done, Abandoned };
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::Waiting;
    std::exception_ptr error;
  };
  static void run_on_main(Call& call, const std::function<void()>& body);

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::unordered_set<std::shared_ptr<Call>> waiting_;
};

}  // namespace quorvane::shell
