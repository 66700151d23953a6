#pragma once
// The transcription subsystem's record: its model, language, dictionary, run and transcript
// commands, the managed whisper models (catalogue, downloads, the cache of loaded models on the
// application's clock) and transcription runs (also offered to the import), the removal of
// retired model files at start, the start-up backlog of items without a transcript, and at quit
// the end of every download and run and the release of the loaded models.
#include "runtime/clock.hpp"
#include "runtime/task_runtime.hpp"
#include "startup/subsystem_record.hpp"

namespace quorvane::transcribe {

startup::SubsystemRecord subsystem(Clock& clock, TaskRuntime& runtime);

}  // namespace quorvane::transcribe
