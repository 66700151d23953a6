#pragma once
// Recording control's side of the agent tools capture_status to capture_cancel and
// add_recording_note: the bodies, offered as managed state to the tool server, which reads the
// tool arguments by its own rules and writes the replies in its own form.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "recording/start_request.hpp"
#include "runtime/result.hpp"

namespace quorvane::recording {

class RecordingSession;

struct RecordingTools {
  using Record = nlohmann::ordered_json;
  std::function<Result<Record>()> capture_status;  // CaptureStatus
  // The checks, countdown and launch of the capture_start command.
  std::function<Status(const StartArgs&)> capture_start;
  // Stops and finishes on the calling thread: the imported item (MediaItem), or why not. A
  // deferred finish answers the "recording still finalizing; kept at …" text and is left to its
  // watcher; events are those of any stop.
  std::function<Result<Record>()> stop_and_import;
  std::function<Status()> capture_pause;
  std::function<Status()> capture_resume;
  std::function<Status()> capture_cancel;
  // Stamps the note with the live recording's elapsed time.
  std::function<Status(const std::string& text, const std::string& source)> note_live;
  // Wall-clock ms of the browser extension's last status poll; empty until DevTools capture is
  // built, which the tools read as "never polled".
  std::function<std::uint64_t()> last_extension_poll_ms;
};

// The bodies over `session`; each answers "not recording"-style texts of the session itself, or
// "recording control is shutting down" once the session is gone.
RecordingTools recording_tools(std::weak_ptr<RecordingSession> session);

}  // namespace quorvane::recording
