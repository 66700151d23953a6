#pragma once
// Meeting detection as the application lists it: the commands, and the MeetingWatcher slot,
// registered idle. Nothing here starts the detector; set_meeting_detect does.
#include "meeting/input_activity.hpp"
#include "runtime/task_runtime.hpp"
#include "startup/subsystem_record.hpp"

namespace quorvane::meeting {

// `activity` makes the input watch of each detector (default: PulseAudio).
startup::SubsystemRecord subsystem(TaskRuntime& runtime,
                                   std::function<std::unique_ptr<InputActivity>()> activity = pulse_input_activity);

}  // namespace quorvane::meeting
