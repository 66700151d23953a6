#pragma once
// The DevTools capture's record: its commands, the extension's routes on the local endpoint, the
// log reader the agent tools use, and the extension's last poll for the recording tools.
#include "runtime/clock.hpp"
#include "startup/subsystem_record.hpp"

namespace quorvane::devtools {

startup::SubsystemRecord subsystem(Clock& clock);

}  // namespace quorvane::devtools
