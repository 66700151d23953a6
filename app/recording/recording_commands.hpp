#pragma once
// The recording commands: status, start, stop, cancel, pause, resume and the echo-cancellation
// setting. Their bodies run on the RecordingSession managed as state.
namespace quorvane::commands {
class Dispatcher;
}

namespace quorvane::recording {

void register_recording_commands(commands::Dispatcher& dispatcher);

}  // namespace quorvane::recording
