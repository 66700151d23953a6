#pragma once
// The start-up sequence, run once as the shell's setup hook before any command can run:
// folders, the store and its upkeep, the job resets and the managed AppState. A fatal step's
// error text is returned (the caller reports "Failed to setup app: " + text); the others log.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/core_error.hpp"
#include "core/store.hpp"
#include "runtime/result.hpp"
#include "shell/shell.hpp"
#include "startup/subsystem_record.hpp"

namespace quorvane::startup {

// The sequence, with each record's step at its point (in list order): folders, the library's
// instance lock (a second instance stops here, see instance_lock.hpp), the store,
// upkeep; uploads marking; prepare (companion, capture settings); AppState; register_state;
// start (servers, resumed work, retired models); job resets and URL-import folders;
// start_background (recovery, backlog, embeddings, expiry sweeper); build_windows.
Status setup_app(shell::Shell& app, const SubsystemList& subsystems = {});

// The library's start-up repairs: ".qoz" stripped from titles, and the one-time move to
// title-named files. Each returns how many items it changed; the outcome is logged and a
// failure is retried at the next start.
struct NameRepairs {
  std::function<core::CoreResult<std::size_t>(core::Store&)> strip_compressed_suffix;
  std::function<core::CoreResult<std::size_t>(core::Store&)> migrate_filenames_v1;
};
void repair_library_names(core::Store& store, const NameRepairs& repairs);

// A start that failed shows the failure alone: the library window made before the start is
// closed first (its page would otherwise show itself, an empty library, behind the failure).
// `show` tells the user (the windowed app's dialog; nothing when headless); then the app exits
// with 1.
void give_up_start(shell::Shell& app, const std::string& reason, const std::function<void(const std::string&)>& show);

// QUORVANE_DRY_RUN set to any valid UTF-8 text (the empty text included).
bool dry_run_from_env();

}  // namespace quorvane::startup
