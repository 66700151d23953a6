#pragma once
// The overlay windows as the application lists them: the Overlays state, the calls recording
// control makes, the commands, the popover and the warm controls bar at launch, and the pointer
// tracker of the bar.
#include "runtime/task_runtime.hpp"
#include "startup/subsystem_record.hpp"

namespace quorvane::overlays {

startup::SubsystemRecord subsystem(TaskRuntime& runtime);

}  // namespace quorvane::overlays
