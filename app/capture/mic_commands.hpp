#pragma once
// The microphone commands: `preferred_mic_name` and the echo-cancellation comparison recording.
namespace quorvane::commands {
class Dispatcher;
}

namespace quorvane::capture {

void register_mic_commands(commands::Dispatcher& dispatcher);

}  // namespace quorvane::capture
