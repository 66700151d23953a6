#pragma once
// A damaged app.db: found when a query answers that the file is malformed or not a database,
// or by the integrity check that runs in the background after start. From then on nothing more
// is written to the file, a copy of it as found is kept beside it, and the window is told; the
// user can then have the library rebuilt from every row that still reads in the copy.
// Nothing in the library folder is touched by any of it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "runtime/result.hpp"

namespace quorvane::core {

struct DatabaseDamage {
  std::string what;                 // SQLite's text, or the integrity check's first finding
  std::string found_by;             // "query", "check" or "open"
  std::filesystem::path kept_copy;  // the file as found (its write-ahead log beside it as "<copy>-wal")
  std::string copy_error;           // why no copy could be kept, when none was
};

// What the window says about it.
std::string damage_message(const DatabaseDamage& damage);

// From now on damage met on `db_path` by any connection of this process makes every connection
// refuse to write to it, keeps a copy of the file (and its write-ahead log) beside it, and calls
// `on_damage` once. Each call starts afresh: damage noted for the file earlier is forgotten and
// its connections may write again (a new start, or a new file made in the damaged one's place).
void watch_database(const std::filesystem::path& db_path, std::function<void(const DatabaseDamage&)> on_damage);

// Damage found otherwise (the integrity check): handled as a failed query's.
void report_database_damage(const std::filesystem::path& db_path, std::string what, std::string found_by);

// A file that could not be opened has been kept as `kept_copy` and an empty database made in its
// place: the library counts as damaged from the start, and nothing is written from now on.
void note_unopenable_database(const std::filesystem::path& db_path, std::string what,
                              const std::filesystem::path& kept_copy);

std::optional<DatabaseDamage> database_damage(const std::filesystem::path& db_path);

// Where a copy of `db_path` taken now goes: "app.db.damaged-YYYYMMDD-HHMMSS" beside it (with a
// number added when that name is taken).
std::filesystem::path damaged_copy_name(const std::filesystem::path& db_path);

// Renames the file (and its write-ahead log; its shared-memory index is removed) to a damaged
// copy's name: for a file that cannot even be opened. The new name.
Result<std::filesystem::path> set_aside_database(const std::filesystem::path& db_path);

// SQLite's integrity check on a connection of its own that only reads, one table with its
// indexes at a time (the schema first), each in a read of its own: the first problem, named by
// its table, or nothing when every table is whole. A stop ends it between tables and interrupts
// the table being checked ("stopped"), as the end of the process does. The free-page list is
// not walked (SQLite's check does that only over the whole file at once); every row and index
// entry is.
Result<std::optional<std::string>> check_database(const std::filesystem::path& db_path, std::stop_token stop = {});

struct RecoveredDatabase {
  std::int64_t items = 0;             // library items (trashed ones included) in the rebuilt file
  std::int64_t unreadable_parts = 0;  // stretches of pages (or single rows) that did not read
};

// Rebuilds the library database from what can be read out of the damaged copy: a new file with
// the application's schema gets every row of every table that still reads (rows on pages that do
// not read are stepped over), then its triggers, counters and full-text index; it must pass the
// integrity check, and lands at `out`. The copy is never changed (a scratch copy of it is read).
// SQLite's own recovery is not used: the system's SQLite is built without the page access it
// needs.
Result<RecoveredDatabase> recover_database(const std::filesystem::path& damaged_copy, const std::filesystem::path& out);

// Where the recovered library waits for the next start: "app.db.recovered" beside app.db. What
// it holds waits with it as "app.db.recovered.report" (written before the file takes that name),
// so the start that puts it in place can tell the user, whatever became of the repair's reply.
std::filesystem::path recovered_name(const std::filesystem::path& db_path);

struct InstalledRepair {
  std::optional<RecoveredDatabase> recovered;  // none when its report was lost
  std::filesystem::path damaged_copy;          // the copy it was rebuilt from, when known
};

// Run at start before the store opens: a recovered database waiting takes the damaged one's
// place (the damaged file itself was kept as a copy when the damage was found). What was put in
// place, or nothing when no repair was waiting.
Result<std::optional<InstalledRepair>> install_recovered_database(const std::filesystem::path& db_path);

}  // namespace quorvane::core
