#pragma once
// The background task that runs a recovery pass at start-up and then every 300 s on the
// application's clock, skipping a pass while a recording is active or a stopped one is being
// finished. Items a pass imported go to scene detection and, when they still need a transcript,
// to transcription; "capture:recovered" {"count"} tells the windows.
#include <chrono>
#include <memory>
#include <thread>

#include "core/store.hpp"
#include "runtime/clock.hpp"
#include "shell/shell.hpp"

namespace quorvane::finish {

inline constexpr std::chrono::seconds kRecoveryInterval{300};
inline constexpr std::chrono::seconds kLaterPassMinAge{60};

class RecoveryLoop {
 public:
  RecoveryLoop(shell::Shell& app, std::shared_ptr<core::Store> store, Clock& clock);
  ~RecoveryLoop();  // stops the loop and waits for a running pass
  RecoveryLoop(const RecoveryLoop&) = delete;
  RecoveryLoop& operator=(const RecoveryLoop&) = delete;

  void stop();
  // Passes that ran (not skipped) so far.
  int passes() const { return passes_.load(); }

 private:
  void run(std::stop_token stop);
  void pass(std::chrono::seconds min_age);

  shell::Shell& app_;
  std::shared_ptr<core::Store> store_;
  Clock& clock_;
  std::atomic<int> passes_{0};
  std::jthread thread_;
};

}  // namespace quorvane::finish
