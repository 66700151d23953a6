#pragma once
// The meeting commands: the stored switch and the detector (get_meeting_detect,
// set_meeting_detect), suppression (set_meeting_suppress) and the banner's Record
// (meeting_record_now), plus the banner shown for an offer.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/store.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/shell.hpp"

namespace quorvane::commands {
class Dispatcher;
}

namespace quorvane::meeting {

// Detection is on unless the stored text is exactly "false" (absent or unreadable: on).
bool read_meeting_detect(core::Store& store);

// The audio choices of capture_prefs: `mic` and `systemAudio` when they are booleans, else true.
struct MeetingAudio {
  bool mic = true;
  bool system_audio = true;
  bool operator==(const MeetingAudio&) const = default;
};
MeetingAudio read_meeting_audio(core::Store& store);

// Who is in front and what runs, for naming the meeting; the desktop tells neither here, so
// both are empty unless a test or a later desktop probe sets them.
struct AppProbe {
  std::function<std::optional<std::string>()> frontmost;
  std::function<std::vector<std::string>()> running;
};

// On the main thread: names the meeting, announces it ("meeting-detected") and shows the banner.
void show_meeting_banner(shell::Shell& app, const std::vector<std::string>& names, const AppProbe& probe = {});

// The body of meeting_record_now's task: an audio recording with the remembered choices; a
// failure is logged and sent as "capture:error".
void start_meeting_recording(shell::Shell& app);

void register_meeting_commands(commands::Dispatcher& dispatcher);

}  // namespace quorvane::meeting
