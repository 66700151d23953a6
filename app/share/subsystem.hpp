#pragma once
#include "runtime/clock.hpp"
#include "startup/subsystem_record.hpp"

namespace quorvane::share {

// Sharing: its commands; the secrets moved out of app.db; the upload threads, the manifest
// refresher, the delete hand-off and the agent tools as managed state; interrupted uploads
// resumed and one expiry sweep at start-up; the expiry sweeper on `clock` in the background.
startup::SubsystemRecord subsystem(Clock& clock);

}  // namespace quorvane::share
