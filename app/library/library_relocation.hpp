#pragma once
// Moving the whole library folder (media files and every derived folder) somewhere else. The
// rows keep working because their paths are relative; media_root.txt in the application data
// folder records the new place for the next launch.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/library_move.hpp"
#include "core/store.hpp"
#include "runtime/result.hpp"
#include "shell/shell.hpp"

namespace quorvane::library {

// Byte-equal texts, else equal component by component ("/a//b/" equals "/a/b").
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// Full paths of the folder's entries in directory order; unreadable entries are skipped.
Result<std::vector<std::filesystem::path>> list_folder_entries(const std::filesystem::path& folder);

// Checks the entered folder, then moves every top-level entry of the current library folder
// into it as one journaled step (see core/library_move.hpp) and writes media_root.txt. A move an
// interrupted run left is settled first. The error texts are the user-facing refusals.
Status move_library_folder(std::string_view entered, const std::filesystem::path& current_root,
                           const std::filesystem::path& app_data_dir, const core::MoveOptions& options = {});

// The command's body: refuses while a recording runs, moves the library, then asks the shell to
// exit with code 0 so the next launch opens the library at its new place. Blocking.
// QUORVANE_TEST_HOLD_MOVE=STEP (a step name of MoveOptions::at_step) makes the move stop at that
// step and wait there, logging "library move held at STEP", for tests that kill the app there.
Status set_media_root(shell::Shell& app, core::Store& store, std::string_view path);

}  // namespace quorvane::library
