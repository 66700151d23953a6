#pragma once
// Moving the library folder as one journaled step, so that a crash or a kill at any moment
// leaves every item in one folder and the next start either finishes the move or undoes it.
//
// The journal (library-move.json in the application data folder) is written before the first
// file is touched and says how far the move got:
//   "copying"   every file goes to the new folder under a temporary name (a hard link on the
//               same file system, else a copy that is flushed and read back from the disk to
//               check it), then takes its name; the old folder is not touched. Interrupted
//               here, the move is undone: what it made in the new folder is removed.
//   "switching" every file is in place; media_root.txt is being written to name the new folder.
//   "removing"  the new folder is the library; the old files are removed, each only once its
//               counterpart is in the new folder (a file that is not, a late arrival, is first
//               placed there). Interrupted at either of these, the move is finished.
// The journal goes once the move is finished or undone.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace quorvane::core {

inline constexpr std::string_view kMoveJournalName = "library-move.json";
// The name a file has in the new folder until it is whole and checked.
inline constexpr std::string_view kMoveTempPrefix = ".quorvane-move-";

struct MoveJournal {
  std::filesystem::path from;  // the old library folder, resolved
  std::filesystem::path to;    // the new one, resolved
  std::string entered;         // what media_root.txt receives: the path as the user entered it, trimmed
  std::string phase;           // "copying", "switching" or "removing"
  std::vector<std::string> entries;  // the old folder's top-level names, none of them in `to` before the move
};

// Seams for tests. `at_step` is called at each step of the move with its name; an error it
// returns stops the move there, as a failure of the step itself would (before the switch the
// move is undone; after it the move has succeeded and the next start removes what is left):
//   "place:N"     file N (from 1) is under its temporary name, not yet renamed
//   "placed:N"    file N has its name, the next has not begun
//   "switched"    media_root.txt names the new folder, nothing is removed yet
//   "removed:N"   N old files are removed
//   "undo:NAME"   the top-level NAME in the new folder is about to be removed by an undo
struct MoveOptions {
  std::function<Status(std::string_view step)> at_step;
  // When set, copies are made even on one file system (no hard links).
  bool always_copy = false;
};

std::optional<MoveJournal> read_move_journal(const std::filesystem::path& app_data_dir);

// Moves every top-level entry of `journal.from` into `journal.to` (checks done by the caller,
// `phase` and `entries` filled here) and records the new place in media_root.txt. A failure
// before the switch undoes what was made and is returned as "Move failed, nothing was changed:
// {}", or, when something made could not be removed (the journal then stays for the next start),
// "Move failed AND the rollback was incomplete: {}" with a line per leftover. Once switched, a
// file that cannot be removed from the old folder is only logged: the move has succeeded.
Status run_library_move(const std::filesystem::path& app_data_dir, MoveJournal journal, const MoveOptions& options = {});

// What settling an interrupted move did, for the log: nothing when there was no journal.
struct SettledMove {
  bool finished = false;  // true: the library is in `to`; false: it was put back in `from`
  MoveJournal journal;
};

// Run at start before the library folder is chosen: finishes or undoes a move that a crash
// interrupted. The error says what could not be done; the journal then stays and the library is
// wherever media_root.txt says.
Result<std::optional<SettledMove>> settle_library_move(const std::filesystem::path& app_data_dir,
                                                        const MoveOptions& options = {});

}  // namespace quorvane::core
