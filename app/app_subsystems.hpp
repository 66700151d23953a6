#pragma once
// Every subsystem of the application, in the order its start-up steps run (see
// app/startup/subsystem_record.hpp). A new subsystem is one line in app_subsystems.cpp.
//
// The process (run_app.cpp) runs this list; the build's contract writer
// (tools/ipc_contract_ts.cpp) registers its commands to read their argument records.
#include "desktop/subsystem.hpp"
#include "runtime/clock.hpp"
#include "runtime/task_runtime.hpp"
#include "startup/subsystem_record.hpp"

namespace quorvane {

startup::SubsystemList app_subsystems(Clock& clock, TaskRuntime& runtime, desktop::DesktopPlatform platform);

}  // namespace quorvane
