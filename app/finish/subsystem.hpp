#pragma once
// Finishing recordings as a subsystem: the counter of finishes in flight and the deferred-stop
// watchers as managed state, the transcription that runs alongside a finalisation, and the recovery loop of interrupted recordings started with the
// background tasks; loop and watchers end at quit.
#include "runtime/clock.hpp"
#include "runtime/task_runtime.hpp"
#include "startup/subsystem_record.hpp"

namespace quorvane::finish {

startup::SubsystemRecord subsystem(Clock& clock, TaskRuntime& runtime);

}  // namespace quorvane::finish
