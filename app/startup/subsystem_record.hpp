#pragma once
// How a subsystem joins the application: one record, listed once in the ordered list of
// app/run_app.cpp. The record names the subsystem, registers its command bodies, and fills the
// start-up steps it takes part in; a step left empty is skipped.
//
// Adding a subsystem `foo`:
//   1. a folder app/foo/ with its CMakeLists.txt (a library linking quorvane_commands and
//      quorvane_startup), added in the top-level CMakeLists.txt and linked by app/CMakeLists.txt;
//   2. its commands: per command one argument record, one body and its row in
//      app/ipc/command_index.cpp (see app/commands/command_context.hpp);
//   3. `startup::SubsystemRecord foo::subsystem()` filling `name`, `register_commands` and the
//      steps it needs;
//   4. one line in the list in app/run_app.cpp, at the place its steps must run.
//
// Services one subsystem offers others are structs of std::function registered as managed state
// (app.state().manage(...)) and looked up by type where used; an unregistered service means the
// subsystem is not there yet, and its step does nothing (see app/library/library_services.hpp).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.hpp"
#include "runtime/result.hpp"
#include "shell/shell.hpp"

namespace quorvane::commands {
class Dispatcher;
}

namespace quorvane::startup {

// What the start-up steps hand a subsystem.
struct StartContext {
  shell::Shell& app;
  core::Store& store;
  // The capture exclusions were stored by an earlier run (else the empty default was just written).
  bool exclusions_stored = false;
  // QUORVANE_DRY_RUN is set.
  bool dry_run = false;
  // Uploads this start turned from 'uploading' into 'interrupted'.
  std::vector<std::string> interrupted_uploads;
};

// The steps run in this order (see setup_app.cpp); within a step, records run in list order.
struct SubsystemRecord {
  std::string_view name;
  // Before the event loop, before any step: the subsystem's command bodies.
  std::function<void(commands::Dispatcher&)> register_commands;
  // The store is open and its schema current: repairs that must run before anything uses it.
  std::function<void(core::Store&)> upkeep;
  // Before AppState is managed: child processes and process-wide settings.
  std::function<void(StartContext&)> prepare;
  // Right after AppState is managed: the subsystem's own managed state.
  std::function<void(StartContext&)> register_state;
  // Servers and work resumed from the last run, before interrupted jobs are reset.
  std::function<void(StartContext&)> start;
  // After interrupted jobs are reset: background tasks and sweepers.
  std::function<void(StartContext&)> start_background;
  // Last: the start-up windows; an error stops the launch.
  std::function<Status(StartContext&)> build_windows;
  // After the event loop ends, in reverse list order, before the task runtime shuts down.
  std::function<void()> stop;
};

using SubsystemList = std::vector<SubsystemRecord>;

// Every record's register_commands, in list order.
void register_commands(const SubsystemList& subsystems, commands::Dispatcher& dispatcher);

// Every record's stop, in reverse list order.
void stop_subsystems(const SubsystemList& subsystems);

}  // namespace quorvane::startup
