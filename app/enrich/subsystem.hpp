#pragma once
// The AI enrichment subsystem's record: the engine and speech-to-text settings, enrichment,
// pipeline and local model commands; the managed local models, their downloads, the local
// generator (its resident model released on the application's clock) and the enrichment
// triggers, which transcription reaches through its enrichment hand-off; at quit the end of a
// running download and the release of the resident model.
#include "runtime/clock.hpp"
#include "runtime/task_runtime.hpp"
#include "startup/subsystem_record.hpp"

namespace quorvane::enrich {

startup::SubsystemRecord subsystem(Clock& clock, TaskRuntime& runtime);

}  // namespace quorvane::enrich
