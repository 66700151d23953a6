#pragma once
// The speakers subsystem's record: the speaker commands; the diarization models, the speech
// library and the diarization jobs as managed state; the transcription hand-off that attaches
// speakers to every saved transcript with segments; at quit the end of a running model download.
#include "runtime/task_runtime.hpp"
#include "startup/subsystem_record.hpp"

namespace quorvane::speakers {

startup::SubsystemRecord subsystem(TaskRuntime& runtime);

}  // namespace quorvane::speakers
