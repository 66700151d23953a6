#pragma once
// The last step of a recording: finalise it into one file, import that file, clear the working
// folder, attach the notes and DevTools log, announce the item and hand it to transcription and
// scene detection. When finalisation fails, every intact raw segment is imported as an item of
// its own, so a recording is never lost to a failed ffmpeg run.
//
// Contract:
// - Blocking; runs on the finishing thread the stop path starts. The caller raised the finish
//   counter before handing the job over; import_recorded_segments lowers it on every path.
// - Deferred: the only segment is still being written; report_finish_result starts the
//   deferred-stop watcher. Failed: nothing could be imported; the files stay for recovery.
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "core/media_item.hpp"
#include "core/store.hpp"
#include "finish/finalize.hpp"
#include "finish/finish_services.hpp"
#include "runtime/clock.hpp"
#include "shell/shell.hpp"

namespace quorvane::finish {

struct FinishJob {
  bool has_devtools_session = false;
  std::uint64_t devtools_session_id = 0;
  StoppedRecording recording;
  std::string stem;  // names the notes sidecar, labels compression progress
};

struct FinishError {
  enum class Kind { Failed, Deferred };
  Kind kind = Kind::Failed;
  std::string message;  // Deferred: the path of the segment still being written
};

using FinishResult = std::expected<core::MediaItem, FinishError>;

struct FinishServices {
  shell::Shell& app;
  std::shared_ptr<core::Store> store;
  Clock& clock;
  FinishesInFlight& finishing;
  std::stop_token stop;  // quitting cuts finalisation's index waits short
};

FinishResult import_recorded_segments(const FinishServices& services, FinishJob job);

// What both stop routes do with the result: a deferred finish gets its watcher (and the
// "capture:delayed" event), a failed one logs and emits "capture:error".
class DeferredWatchers;
void report_finish_result(shell::Shell& app, DeferredWatchers* watchers, const FinishResult& result);

}  // namespace quorvane::finish
