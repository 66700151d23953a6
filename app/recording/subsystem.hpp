#pragma once
// Recording control as the application lists it: the session (managed state, and the seams
// recovery and the library read), its commands, and its end at quit.
#include "runtime/clock.hpp"
#include "runtime/task_runtime.hpp"
#include "startup/subsystem_record.hpp"

namespace quorvane::recording {

startup::SubsystemRecord subsystem(Clock& clock, TaskRuntime& runtime);

}  // namespace quorvane::recording
