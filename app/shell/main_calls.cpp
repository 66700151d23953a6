#include "shell/main_calls.hpp"

#include <vector>

namespace quorvane::shell {

void MainCalls::run_on_main(Call& call, const std::function<void()>& body) {
  {
    std::lock_guard lock(call.mutex);
    if (call.state != Call::State::Waiting) return;  // its caller has gone: the body's references with it
    call.state = Call::State::Running;
  }
  std::exception_ptr error;
  try {
    body();
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard lock(call.mutex);
    call.state = Call::State::Done;
    call.error = error;
  }
  call.changed.notify_all();
}

bool MainCalls::run_and_wait(std::function<void()> body, const Post& post) {
  auto call = std::make_shared<Call>();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    waiting_.insert(call);
  }
  post([call, body = std::move(body)] { run_on_main(*call, body); });
  std::unique_lock lock(call->mutex);
  call->changed.wait(lock, [&] { return call->state == Call::State::Done || call->state == Call::State::Abandoned; });
  const bool ran = call->state == Call::State::Done;
  const auto error = call->error;
  lock.unlock();
  {
    std::lock_guard registry(mutex_);
    waiting_.erase(call);
  }
  if (error) std::rethrow_exception(error);
  return ran;
}

void MainCalls::close() {
  std::vector<std::shared_ptr<Call>> waiting;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting.assign(waiting_.begin(), waiting_.end());
  }
  // A call the main loop is running now finishes; the others never will.
  for (const auto& call : waiting) {
    {
      std::lock_guard lock(call->mutex);
      if (call->state == Call::State::Waiting) call->state = Call::State::Abandoned;
    }
    call->changed.notify_all();
  }
}

bool MainCalls::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace quorvane::shell
