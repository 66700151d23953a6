#pragma once
// The capture engine as the application lists it: its commands (sources, permissions, the
// microphone and the echo-cancellation diagnostic).
#include "startup/subsystem_record.hpp"

namespace quorvane::capture {

startup::SubsystemRecord subsystem();

}  // namespace quorvane::capture
