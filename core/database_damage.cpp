#include "core/database_damage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/schema.hpp"
#include "core/search_index.hpp"
#include "core/staged_file.hpp"
#include "core/store.hpp"
#include "runtime/log.hpp"
#include "runtime/os_error.hpp"
#include "runtime/sqlite.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane::core {

namespace fs = std::filesystem;
using logging::Area;

namespace {

struct Watched {
  std::function<void(const DatabaseDamage&)> on_damage;
  std::optional<DatabaseDamage> damage;
};

std::mutex watched_mutex;
std::map<std::string, Watched> watched;  // by the file's canonical path

std::string key_of(const fs::path& file) {
  std::error_code ec;
  auto canonical = fs::weakly_canonical(file, ec);
  return ec ? file.string() : canonical.string();
}

const std::string kRefusal =
    "The library database is damaged, so nothing more is written to it until it is repaired.";

fs::path wal_of(const fs::path& file) { return fs::path(file.string() + "-wal"); }

// Best effort: the file itself was flushed; a folder that cannot be flushed is not a reason to
// call the step failed.
void sync_folder_of(const fs::path& file) { (void)sync_folder(file.parent_path()); }

fs::path report_of(const fs::path& recovered) { return fs::path(recovered.string() + ".report"); }

// The report is three lines: the items, the unreadable parts, the damaged copy's path. Written
// whole and flushed before the rebuilt file takes its waiting name.
Status write_report(const fs::path& report, const RecoveredDatabase& recovered, const fs::path& damaged_copy) {
  const std::string text = fmt::format("{}\n{}\n{}\n", recovered.items, recovered.unreadable_parts, damaged_copy.string());
  const fs::path part = fs::path(report.string() + ".part");
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.open()) return fail(fmt::format("{}: {}", part.string(), os_error_text(errno)));
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t wrote = ::write(fd.get(), left.data(), left.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return fail(fmt::format("{}: {}", part.string(), os_error_text(errno)));
    left.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (::fsync(fd.get()) != 0) return fail(fmt::format("{}: {}", part.string(), os_error_text(errno)));
  if (::rename(part.c_str(), report.c_str()) != 0) return fail(os_error_text(errno));
  sync_folder_of(report);
  return {};
}

// A report that is missing or does not read leaves the counts unknown; the repair stands.
InstalledRepair read_report(const fs::path& report) {
  InstalledRepair out;
  std::ifstream in(report);
  RecoveredDatabase recovered;
  std::string copy;
  if (in >> recovered.items >> recovered.unreadable_parts && recovered.items >= 0 && recovered.unreadable_parts >= 0) {
    out.recovered = recovered;
    in >> std::ws;
    if (std::getline(in, copy)) out.damaged_copy = copy;
  }
  return out;
}

// A byte copy of the file and its write-ahead log, as they are now.
Result<fs::path> keep_copy(const fs::path& db_path) {
  const fs::path copy = damaged_copy_name(db_path);
  std::error_code ec;
  fs::copy_file(db_path, copy, ec);
  if (ec) return fail(fmt::format("{}: {}", copy.string(), ec.message()));
  if (fs::exists(wal_of(db_path), ec)) {
    fs::copy_file(wal_of(db_path), wal_of(copy), ec);
    if (ec) return fail(fmt::format("{}: {}", wal_of(copy).string(), ec.message()));
  }
  sync_folder_of(copy);
  return copy;
}

// Marks the file damaged once: writes stop before anything else happens, then the copy is made.
// The callback runs outside the lock.
void mark_damaged(const fs::path& db_path, std::string what, std::string found_by, std::optional<fs::path> kept) {
  std::function<void(const DatabaseDamage&)> tell;
  DatabaseDamage damage;
  {
    std::lock_guard lock(watched_mutex);
    auto found = watched.find(key_of(db_path));
    if (found == watched.end() || (found->second.damage && !kept)) return;
    sqlite::refuse_writes(db_path, kRefusal);
    damage.what = std::move(what);
    damage.found_by = std::move(found_by);
    if (kept) {
      damage.kept_copy = *kept;
    } else if (auto copy = keep_copy(db_path)) {
      damage.kept_copy = *copy;
    } else {
      damage.copy_error = copy.error();
    }
    found->second.damage = damage;
    tell = found->second.on_damage;
  }
  logging::log(Area::Tasks, "the library database {} is damaged ({}, found by {}); {}", db_path.string(), damage.what,
               damage.found_by,
               damage.copy_error.empty() ? "kept a copy at " + damage.kept_copy.string()
                                         : "no copy could be kept: " + damage.copy_error);
  if (tell) tell(damage);
}

void on_sqlite_damage(const std::string& file, const sqlite::Error& error) {
  mark_damaged(file, error.message, "query", std::nullopt);
}

std::string stamp_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
  return text;
}

std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

Result<std::vector<std::string>> texts(sqlite::Database& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  if (!statement) return fail(statement.error().message);
  std::vector<std::string> out;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) return fail(stepped.error().message);
    if (*stepped == sqlite::Step::Done) return out;
    out.push_back(statement->column_text(0));
  }
}

// The next rowid after `after` that reads, or nothing at the table's end; the failure when the
// page the search lands on does not read.
sqlite::Result<std::optional<std::int64_t>> next_rowid(sqlite::Statement& next, std::int64_t after) {
  next.reset();
  if (auto bound = next.bind(1, after); !bound) return std::unexpected(bound.error());
  auto stepped = next.step();
  if (!stepped) return std::unexpected(stepped.error());
  if (*stepped == sqlite::Step::Done) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(next.column_int64(0));
}

// Past a stretch that does not read, from `after`: the smallest start from which the search
// reads again, found by doubling steps and then halving them; nothing when no start does.
std::optional<std::int64_t> step_over_damage(sqlite::Statement& next, std::int64_t after) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t failed = after;
  std::optional<std::int64_t> reads;
  for (std::int64_t stride = 1;; stride *= 2) {
    const std::int64_t at = after > kMax - stride ? kMax : after + stride;
    if (next_rowid(next, at)) {
      reads = at;
      break;
    }
    failed = at;
    if (at == kMax || stride > kMax / 2) return std::nullopt;
  }
  while (*reads - failed > 1) {
    const std::int64_t middle = failed + (*reads - failed) / 2;
    if (next_rowid(next, middle)) {
      reads = middle;
    } else {
      failed = middle;
    }
  }
  return reads;
}

// Copies every row of `table` that reads from the attached damaged file into the same table of
// the new one, one row at a time, stepping over the pages that do not read; the number of
// stretches (or rows) stepped over.
Result<std::int64_t> copy_table(sqlite::Database& db, const std::string& table) {
  auto mine = texts(db, fmt::format("SELECT name FROM pragma_table_info({})", sql_text(table)));
  auto theirs = texts(db, fmt::format("SELECT name FROM damaged.pragma_table_info({})", sql_text(table)));
  if (!mine) return fail(mine.error());
  if (!theirs) return fail(theirs.error());
  std::string columns;
  for (const auto& column : *mine) {
    if (std::find(theirs->begin(), theirs->end(), column) == theirs->end()) continue;
    columns += (columns.empty() ? "" : ", ") + quoted_name(column);
  }
  if (columns.empty()) return 0;
  auto next = db.prepare(fmt::format("SELECT rowid FROM damaged.{} WHERE rowid > ?1 ORDER BY rowid LIMIT 1",
                                     quoted_name(table)));
  if (!next) return fail(next.error().message);
  auto copy = db.prepare(fmt::format("INSERT OR IGNORE INTO main.{0} ({1}) SELECT {1} FROM damaged.{0} WHERE rowid = ?1",
                                     quoted_name(table), columns));
  if (!copy) return fail(copy.error().message);
  std::int64_t skipped = 0;
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    auto found = next_rowid(*next, after);
    if (!found) {
      if (!sqlite::is_damage(found.error())) return fail(found.error().message);
      ++skipped;
      auto past = step_over_damage(*next, after);
      if (!past) return skipped;
      after = *past;
      // The search for rows after `after` steps over a row with that very rowid; when the
      // stretch ends at a row (as it does at the next page's first), that row is taken here.
      copy->reset();
      if (auto bound = copy->bind(1, after); !bound) return fail(bound.error().message);
      if (auto ran = copy->run(); !ran) {
        if (!sqlite::is_damage(ran.error())) return fail(ran.error().message);
        ++skipped;
      }
      continue;
    }
    if (!*found) return skipped;
    after = **found;
    copy->reset();
    if (auto bound = copy->bind(1, after); !bound) return fail(bound.error().message);
    if (auto ran = copy->run(); !ran) {
      if (!sqlite::is_damage(ran.error())) return fail(ran.error().message);
      ++skipped;  // a row whose own pages do not read
    }
  }
}

// Every ordinary table the new file has and the damaged one had. The
// full-text table and its own tables are left out: they are rebuilt from the rows.
Result<std::int64_t> copy_readable_rows(sqlite::Database& db) {
  auto tables = texts(db,
                      "SELECT name FROM damaged.sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                      "ESCAPE '\\' AND sql NOT LIKE 'CREATE VIRTUAL%' AND name IN (SELECT name FROM main.sqlite_schema "
                      "WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%') AND name NOT IN (SELECT v.name || "
                      "s.suffix FROM main.sqlite_schema v, (SELECT '_data' AS suffix UNION ALL SELECT '_idx' UNION ALL "
                      "SELECT '_content' UNION ALL SELECT '_docsize' UNION ALL SELECT '_config') s WHERE v.sql LIKE "
                      "'CREATE VIRTUAL%')");
  if (!tables) {
    // Not even the list of tables reads: nothing can be copied.
    return fail(fmt::format("the damaged file's tables cannot be read: {}", tables.error()));
  }
  // Each row in a transaction of its own: a read that meets damage leaves the damaged file
  // unreadable until its read transaction ends. The new file is a scratch file until it is
  // checked, so its writes need not reach the disk one by one.
  if (auto fast = db.exec("PRAGMA main.synchronous = OFF; PRAGMA main.journal_mode = MEMORY"); !fast) {
    return fail(fast.error().message);
  }
  std::int64_t skipped = 0;
  for (const auto& table : *tables) {
    auto copied = copy_table(db, table);
    if (!copied) return fail(fmt::format("{}: {}", table, copied.error()));
    if (*copied > 0) logging::log(Area::Tasks, "repair: {} stretch(es) of {} could not be read", *copied, table);
    skipped += *copied;
  }
  if (auto safe = db.exec("PRAGMA main.synchronous = FULL"); !safe) return fail(safe.error().message);
  return skipped;
}

Result<std::int64_t> count_rows(sqlite::Database& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  if (!statement) return fail(statement.error().message);
  auto stepped = statement->step();
  if (!stepped) return fail(stepped.error().message);
  return *stepped == sqlite::Step::Row ? statement->column_int64(0) : 0;
}

}  // namespace

std::string damage_message(const DatabaseDamage& damage) {
  std::string text = fmt::format("The library database is damaged ({}). Nothing more is written to it", damage.what);
  if (!damage.kept_copy.empty()) {
    text += fmt::format("; it is kept as it was found at {}", damage.kept_copy.string());
  } else if (!damage.copy_error.empty()) {
    text += fmt::format("; no copy of it could be kept ({})", damage.copy_error);
  }
  text += ". Repair rebuilds the library from what can be read out of it; your media files stay where they are.";
  return text;
}

void watch_database(const fs::path& db_path, std::function<void(const DatabaseDamage&)> on_damage) {
  sqlite::set_damage_observer(on_sqlite_damage);
  std::lock_guard lock(watched_mutex);
  watched[key_of(db_path)] = Watched{std::move(on_damage), std::nullopt};
  sqlite::allow_writes(db_path);
}

void report_database_damage(const fs::path& db_path, std::string what, std::string found_by) {
  mark_damaged(db_path, std::move(what), std::move(found_by), std::nullopt);
}

void note_unopenable_database(const fs::path& db_path, std::string what, const fs::path& kept_copy) {
  mark_damaged(db_path, std::move(what), "open", kept_copy);
}

std::optional<DatabaseDamage> database_damage(const fs::path& db_path) {
  std::lock_guard lock(watched_mutex);
  auto found = watched.find(key_of(db_path));
  if (found == watched.end()) return std::nullopt;
  return found->second.damage;
}

fs::path damaged_copy_name(const fs::path& db_path) {
  const std::string base = db_path.string() + ".damaged-" + stamp_now();
  fs::path name = base;
  std::error_code ec;
  for (int n = 2; fs::exists(name, ec) || fs::exists(wal_of(name), ec); ++n) name = fmt::format("{}-{}", base, n);
  return name;
}

Result<fs::path> set_aside_database(const fs::path& db_path) {
  const fs::path aside = damaged_copy_name(db_path);
  if (::rename(db_path.c_str(), aside.c_str()) != 0) return fail(os_error_text(errno));
  if (::rename(wal_of(db_path).c_str(), wal_of(aside).c_str()) != 0 && errno != ENOENT) {
    return fail(os_error_text(errno));
  }
  ::unlink((db_path.string() + "-shm").c_str());
  sync_folder_of(db_path);
  return aside;
}

Result<std::optional<std::string>> check_database(const fs::path& db_path, std::stop_token stop) {
  auto db = sqlite::Database::open(db_path, sqlite::OpenMode::ReadOnly);
  if (!db) {
    if (sqlite::is_damage(db.error())) return std::optional<std::string>(db.error().message);
    return fail(db.error().message);
  }
  // Declared after the connection, so it is gone before the connection closes.
  std::stop_callback interrupt(stop, [handle = db->handle()] { sqlite3_interrupt(handle); });
  auto stopped = [&](const sqlite::Error& error) {
    return stop.stop_requested() || error.primary_code() == SQLITE_INTERRUPT;
  };
  std::vector<std::string> tables{"sqlite_schema"};
  {
    auto listed = db->prepare(
        "SELECT name FROM sqlite_schema WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY rootpage");
    if (!listed && sqlite::is_damage(listed.error())) return std::optional<std::string>("sqlite_schema: " + listed.error().message);
    if (!listed) return fail(stopped(listed.error()) ? "stopped" : listed.error().message);
    for (;;) {
      auto stepped = listed->step();
      if (!stepped && sqlite::is_damage(stepped.error())) {
        return std::optional<std::string>("sqlite_schema: " + stepped.error().message);
      }
      if (!stepped) return fail(stopped(stepped.error()) ? "stopped" : stepped.error().message);
      if (*stepped == sqlite::Step::Done) break;
      tables.push_back(listed->column_text(0));
    }
  }
  for (const auto& table : tables) {
    if (stop.stop_requested()) return fail("stopped");
    auto statement = db->prepare(fmt::format("PRAGMA integrity_check({})", sql_text(table)));
    if (!statement && sqlite::is_damage(statement.error())) {
      return std::optional<std::string>(fmt::format("{}: {}", table, statement.error().message));
    }
    if (!statement) return fail(stopped(statement.error()) ? "stopped" : statement.error().message);
    for (;;) {
      auto stepped = statement->step();
      if (!stepped && sqlite::is_damage(stepped.error())) {
        return std::optional<std::string>(fmt::format("{}: {}", table, stepped.error().message));
      }
      if (!stepped) return fail(stopped(stepped.error()) ? "stopped" : stepped.error().message);
      if (*stepped == sqlite::Step::Done) break;
      if (std::string line = statement->column_text(0); line != "ok") {
        return std::optional<std::string>(fmt::format("{}: {}", table, line));
      }
    }
  }
  return std::optional<std::string>{};
}

Result<RecoveredDatabase> recover_database(const fs::path& damaged_copy, const fs::path& out) {
  // Opening the copy would let SQLite fold its write-ahead log into it: the rows are read out of
  // a scratch copy instead, in a folder of its own beside `out`.
  const fs::path scratch = out.parent_path() / (out.filename().string() + ".work");
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch, ec);
  if (ec) return fail(fmt::format("{}: {}", scratch.string(), ec.message()));
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } cleanup{scratch};
  const fs::path source = scratch / "damaged.db";
  fs::copy_file(damaged_copy, source, ec);
  if (!ec && fs::exists(wal_of(damaged_copy))) fs::copy_file(wal_of(damaged_copy), wal_of(source), ec);
  if (ec) return fail(fmt::format("copying {}: {}", damaged_copy.string(), ec.message()));

  const fs::path built = scratch / "recovered.db";
  RecoveredDatabase recovered;
  {
    auto opened = sqlite::Database::open(built, sqlite::OpenMode::ReadWriteCreate);
    if (!opened) return fail(opened.error().message);
    sqlite::Database& db = *opened;
    // The tables first, the triggers and seeds only after the rows are in, so that nothing a
    // trigger keeps (counters, sync entries) is counted twice.
    if (auto made = run_schema(db); !made) return fail(made.error().text());
    if (auto added = apply_column_adds(db); !added) return fail(added.error().text());
    if (auto attached = db.exec(fmt::format("ATTACH DATABASE {} AS damaged", sql_text(source.string()))); !attached) {
      return fail(attached.error().message);
    }
    auto copied = copy_readable_rows(db);
    (void)db.exec("DETACH DATABASE damaged");
    if (!copied) return fail(copied.error());
    recovered.unreadable_parts = *copied;
    if (auto prepared = prepare_schema(db); !prepared) return fail(prepared.error().text());
    if (auto indexed = reconcile_media_fts(db); !indexed) return fail(indexed.error().text());
    auto problem = check_database(built);
    if (!problem) return fail(problem.error());
    if (*problem) return fail(fmt::format("the rebuilt library is not whole: {}", **problem));
    auto items = count_rows(db, "SELECT COUNT(*) FROM media_items");
    if (!items) return fail(items.error());
    recovered.items = *items;
  }
  ::unlink(out.c_str());
  ::unlink(wal_of(out).c_str());
  ::unlink((out.string() + "-shm").c_str());
  if (auto noted = write_report(report_of(out), recovered, damaged_copy); !noted) return fail(noted.error());
  if (::rename(built.c_str(), out.c_str()) != 0) return fail(os_error_text(errno));
  sync_folder_of(out);
  return recovered;
}

fs::path recovered_name(const fs::path& db_path) { return fs::path(db_path.string() + ".recovered"); }

Result<std::optional<InstalledRepair>> install_recovered_database(const fs::path& db_path) {
  const fs::path waiting = recovered_name(db_path);
  std::error_code ec;
  if (!fs::exists(waiting, ec)) return std::optional<InstalledRepair>{};
  InstalledRepair installed = read_report(report_of(waiting));
  // The damaged file was copied when the damage was found; what stands in its place now goes.
  for (const std::string suffix : {"-wal", "-shm", ""}) {
    if (::unlink((db_path.string() + suffix).c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  }
  if (::rename(waiting.c_str(), db_path.c_str()) != 0) return fail(os_error_text(errno));
  sync_folder_of(db_path);
  ::unlink(report_of(waiting).c_str());
  return std::optional<InstalledRepair>{std::move(installed)};
}

}  // namespace quorvane::core
