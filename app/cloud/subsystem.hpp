#pragma once
#include "runtime/clock.hpp"
#include "startup/subsystem_record.hpp"

namespace quorvane::cloud {

// Cloud set-up: its commands, and the sign-in's state (dry run fixed at start) with the real
// service hosts and the system browser as managed state; every pause sleeps on `clock`.
startup::SubsystemRecord subsystem(Clock& clock);

}  // namespace quorvane::cloud
