#pragma once
// Which microphone a recording uses. The sound server's capture sources are listed (a sink's
// monitor is an output, not a microphone), and the preference rules pick the default source
// unless it looks like a phone or an output, then a built-in microphone, then the first usable.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace quorvane::capture {

struct AudioInputDevice {
  std::string id;    // the sound server's source name
  std::string name;  // its description, as people read it
  bool is_default = false;
  bool is_monitor = false;  // the monitor of a sink: what is played, not a microphone
};

// "iphone", "ipad", "continuity" or "phone microphone" in the lower-cased name.
bool is_continuity_mic_name(std::string_view name);
// "speaker" or "output" in the lower-cased name or id.
bool is_output_device(std::string_view name, std::string_view id);

// The preference rules over a device list in the server's order.
std::optional<AudioInputDevice> preferred_mic(const std::vector<AudioInputDevice>& devices);

// "{name} (id {id})", or "<none>".
std::string describe_device(const std::optional<AudioInputDevice>& device);

struct SoundServerOptions {
  std::chrono::milliseconds time_limit{2000};
};

// The capture sources and which one is the default; an error when the server does not answer.
Result<std::vector<AudioInputDevice>> list_audio_inputs(const SoundServerOptions& options = {});
// The default sink's monitor source name, which records what the system plays.
Result<std::string> default_sink_monitor(const SoundServerOptions& options = {});

// preferred_mic over the live list; none when the server cannot be reached.
std::optional<AudioInputDevice> preferred_mic_name();
// The server's default source as a device, or none.
std::optional<AudioInputDevice> default_audio_input();

}  // namespace quorvane::capture
