#pragma once
// The transcription subsystem's record: its model, language and dictionary commands, the
// managed whisper models (catalogue, downloads, the cache of loaded models on the application's
// clock), the removal of retired model files at start, and at quit the end of every download
// the commands started and the release of the loaded models.
#include "runtime/clock.hpp"
#include "startup/subsystem_record.hpp"

namespace quorvane::transcribe {

startup::SubsystemRecord subsystem(Clock& clock);

}  // namespace quorvane::transcribe
