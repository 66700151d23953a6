#pragma once
// The records of the subsystems built so far whose command groups live in this folder. A new
// subsystem keeps its commands and its record in its own folder (app/startup/subsystem_record.hpp).
#include "runtime/task_runtime.hpp"
#include "startup/subsystem_record.hpp"

namespace quorvane::commands {

// The main window's commands.
startup::SubsystemRecord shell_subsystem();

// The library's listings, items, notes, tags, folder moves and search; the name repairs at
// start-up; the embedding task in the background.
startup::SubsystemRecord library_subsystem(TaskRuntime& runtime);

}  // namespace quorvane::commands
