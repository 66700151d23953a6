#pragma once
// What finishing recordings hands to, and asks of, subsystems that live elsewhere. Each is a
// struct of std::function registered as managed state by the subsystem that provides it; while
// one is not registered, its step does nothing.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quorvane::finish {

// Transcription alongside finalisation: a device transcription of the merged file runs while the
// file is compressed, and is joined to the new item once the import made it.
struct ParallelRun {
  std::shared_ptr<std::stop_source> cancel;
  // Starts the task that waits for the run and saves its result for the item (or queues a normal
  // transcription when the run failed), then calls `after` (which deletes the file the run read
  // when the import left it in place for the run).
  std::function<void(const std::string& media_id, std::function<void()> after)> join;
};
struct ParallelTranscription {
  // None when transcription does not run on the device (cloud chosen, settings unreadable).
  // `kind` is "audio" or "video"; the hint is the file's duration in ms when known.
  std::function<std::optional<ParallelRun>(const std::filesystem::path& file, std::string_view kind,
                                           std::optional<std::int64_t> duration_hint_ms)>
      start;
};

// Recording control: recovery stays away from the working folder while a recording is active.
struct CapturePhase {
  std::function<bool()> is_idle;
};

// Stopped recordings being finished right now (a stop's finalisation, a deferred watcher).
// Recovery runs only while it is 0. Owned here, raised and lowered by whoever finishes.
struct FinishesInFlight {
  std::atomic<std::int64_t> count{0};
};

// Raises the counter for its lifetime, so every path out of a finish lowers it again.
class FinishInFlight {
 public:
  explicit FinishInFlight(FinishesInFlight& counter) : counter_(counter) { ++counter_.count; }
  ~FinishInFlight() { --counter_.count; }
  FinishInFlight(const FinishInFlight&) = delete;
  FinishInFlight& operator=(const FinishInFlight&) = delete;

 private:
  FinishesInFlight& counter_;
};

}  // namespace quorvane::finish
