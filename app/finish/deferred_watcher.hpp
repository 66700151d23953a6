#pragma once
// A recording whose movie index was not written yet when the user stopped stays in the working
// folder, and one watcher per such file looks at it every 5 s. Once two checks in a row see the
// index and the same modification time, the recorder has gone quiet and the file is imported
// like any finished recording. A vanished file, a failed import or two hours without settling
// end the watcher with a "sweep" event and leave the file to the recovery pass. Each watcher
// counts as one finish in flight for its whole life, so recovery never imports the same file.
#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "core/store.hpp"
#include "finish/finish_services.hpp"
#include "runtime/clock.hpp"
#include "shell/shell.hpp"

namespace quorvane::finish {

inline constexpr std::chrono::seconds kWatchInterval{5};
inline constexpr std::chrono::seconds kWatchCeiling{7200};

// "recording still finalizing; kept at {path} — ...": what the user is told while a watcher waits.
std::string deferred_stop_message(const std::filesystem::path& path);

// "capture:delayed" {"state": "sweep", ...}: the watcher gave the file up to recovery.
void emit_kept_for_sweep(shell::Shell& app, const std::filesystem::path& path);

// The watcher's body; the caller has raised `finishing`, and the body lowers it on every path.
// A stop request ends it like a lost process would: the file stays for recovery.
void deferred_stop_watcher(shell::Shell& app, core::Store& store, Clock& clock, FinishesInFlight& finishing,
                           const std::filesystem::path& path, std::stop_token stop);

// The running watchers of the process, ended (and waited for) at quit.
class DeferredWatchers {
 public:
  DeferredWatchers(shell::Shell& app, std::shared_ptr<core::Store> store, Clock& clock,
                   std::shared_ptr<FinishesInFlight> finishing);
  ~DeferredWatchers();
  DeferredWatchers(const DeferredWatchers&) = delete;
  DeferredWatchers& operator=(const DeferredWatchers&) = delete;

  // Emits "capture:delayed" {"state": "finalizing", "message"}, raises the finish counter and
  // starts the watcher for the file.
  void start(const std::filesystem::path& path);
  void stop_all();

 private:
  shell::Shell& app_;
  std::shared_ptr<core::Store> store_;
  Clock& clock_;
  std::shared_ptr<FinishesInFlight> finishing_;
  std::mutex mutex_;
  std::list<std::jthread> threads_;
};

}  // namespace quorvane::finish
