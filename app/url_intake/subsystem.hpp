#pragma once
#include "startup/subsystem_record.hpp"

namespace quorvane::url_intake {

// Link import: its commands; the setup (resolver, tool folders, release host) and the hand-offs
// to transcription and enrichment as managed state.
startup::SubsystemRecord subsystem();

}  // namespace quorvane::url_intake
