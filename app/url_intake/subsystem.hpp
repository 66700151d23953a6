#pragma once
#include "runtime/task_runtime.hpp"
#include "startup/subsystem_record.hpp"

namespace quorvane::url_intake {

// Link import: its commands; the setup (resolver, tool folders, release host), the hand-offs to
// transcription and enrichment and the agent tools' bodies as managed state.
startup::SubsystemRecord subsystem(TaskRuntime& runtime);

}  // namespace quorvane::url_intake
