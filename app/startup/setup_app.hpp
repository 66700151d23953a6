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

namespace quorvane::startup {

// The steps that belong to subsystems built elsewhere. Each runs at its place in the sequence
// when set; an unset one is skipped.
struct StartupServices {
  // Library naming: strip ".qoz" from titles; the one-time move to title-named files.
  // Both return how many items they changed.
  std::function<core::CoreResult<std::size_t>(core::Store&)> repair_compressed_suffix_titles;
  std::function<core::CoreResult<std::size_t>(core::Store&)> migrate_filenames_v1;
  // Companion process: starts it and registers SidecarProcess (with the child or nothing).
  std::function<void(shell::Shell&)> start_companion;
  // Recording control: the process-wide capture long edge (1280, 1920, 2560 or 3840, else 1920).
  std::function<void(shell::Shell&, core::Store&)> normalize_capture_long_edge;
  // Recording control: installs the exclusion list; the stored one when `stored` is true,
  // else the empty default that setup has just written.
  std::function<void(shell::Shell&, core::Store&, bool stored)> apply_capture_exclusions;
  // Registers CaptureState (idle), CfState (with the dry-run flag) and MeetingWatcher (idle).
  std::function<void(shell::Shell&, bool dry_run)> register_capture_states;
  // The local HTTP server on its own thread.
  std::function<void(shell::Shell&)> start_mcp_server;
  // startup_share_sweep; resume_interrupted_uploads (only with a non-empty list);
  // upgrade_thumbnails_v2.
  std::function<void(shell::Shell&, std::vector<std::string> interrupted_uploads)> start_share_tasks;
  // Removes whisper model files that are no longer offered.
  std::function<void()> delete_retired_whisper_models;
  // recover_interrupted_recordings, transcription_backlog, embedding_task, in this order.
  std::function<void(shell::Shell&)> start_background_tasks;
  std::function<void(shell::Shell&)> start_share_expiry_sweeper;
  // Tray, popover, record controls and the other start-up windows; an error stops the launch.
  std::function<Status(shell::Shell&)> build_windows;
};

Status setup_app(shell::Shell& app, const StartupServices& services = {});

// QUORVANE_DRY_RUN set to any valid UTF-8 text (the empty text included).
bool dry_run_from_env();

}  // namespace quorvane::startup
