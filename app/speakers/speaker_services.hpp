#pragma once
// Services the speakers subsystem uses from others, registered as managed state by their owners
// (see app/startup/subsystem_record.hpp); while one is not registered its step does nothing.
#include <functional>
#include <string>

namespace quorvane::speakers {

// Where the end of a diarization goes next: automatic enrichment (acts for automatic runs only).
struct EnrichmentAfterSpeakers {
  std::function<void(const std::string& media_id, bool automatic)> schedule_auto_enrichment;
};

}  // namespace quorvane::speakers
