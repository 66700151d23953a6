/*
 * Brings library items home after a start that had to use another folder. One function stores the
 * folder in use as a note in the store's metadata; a later start reads the note, turns each
 * database row into the file names it may own, and moves each name that is absent here but found
 * there. The note is deleted only when no move failed. A pass can be repeated, because names
 * already home are skipped.
 */
#include "core/library_fallback.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/settings.hpp"
#include "runtime/log.hpp"

namespace quorvane::core {

namespace fs = std::filesystem;
using logging::Area;

namespace {

struct Row {
  std::string rel_path;
  std::string thumb_path;
  std::string sha256;
};

// Collects the rows before any file is touched, so the read connection is not held during long
// copies. Nothing filters on deleted_at, so the files of trashed items come home too.
CoreResult<std::vector<Row>> every_row(Store& store) {
  return store.read().with([](sqlite::Database& db) -> CoreResult<std::vector<Row>> {
    auto statement = db.prepare("SELECT rel_path, thumb_path, sha256 FROM media_items");
    if (!statement) return core_fail(CoreError(statement.error()));
    std::vector<Row> rows;
    for (;;) {
      auto step = statement->step();
      if (!step) return core_fail(CoreError(step.error()));
      if (*step == sqlite::Step::Done) break;
      rows.push_back({statement->column_text(0), statement->column_text(1), statement->column_text(2)});
    }
    return rows;
  });
}

// Rows come from a database other programs write too: only plain relative paths are followed.
bool plain_relative(const fs::path& path) {
  // Each part is checked, so "a/../../x" is refused like "../x" and "/x", while "a/x.jpg" passes.
  if (path.empty() || path.is_absolute()) return false;
  for (const auto& part : path) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

// Looks at the entry itself, not at a link's target, so a dangling link counts as present.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Across file systems a rename fails; the entry is then copied whole and the original removed.
bool move_entry(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::create_directories(to.parent_path(), error);
  if (error) return false;
  fs::rename(from, to, error);
  if (!error) return true;
  if (error != std::errc::cross_device_link) return false;
  // The copy grows under a temporary name beside its target: the closing rename then stays within
  // one file system, and the real name never shows a half-copied folder.
  const fs::path partial = to.parent_path() / (".quorvane-import-" + to.filename().string());
  fs::copy(from, partial, fs::copy_options::recursive, error);
  if (!error) fs::rename(partial, to, error);
  if (error) {
    fs::remove_all(partial, error);
    return false;
  }
  // A failure here is ignored: the copy is already home, and a later pass skips the name.
  fs::remove_all(from, error);
  return true;
}

// All means that at least one file moved and none failed, not that each possible file of the row
// was found.
enum class Moved { Nothing, All, Some };

// One item's files; Some when a file could not be moved.
Moved bring_back(const fs::path& from, const fs::path& to, const Row& row) {
  std::vector<fs::path> names;
  for (const std::string& rel : {row.rel_path, row.thumb_path}) {
    if (!rel.empty()) names.emplace_back(rel);
  }
  if (!row.sha256.empty()) {
    names.emplace_back("waveforms/" + row.sha256 + ".json");
    names.emplace_back("filmstrips/" + row.sha256);
    names.emplace_back("frames/" + row.sha256);
    names.emplace_back("devtools/" + row.sha256 + ".jsonl");
  }
  Moved outcome = Moved::Nothing;
  for (const auto& name : names) {
    if (!plain_relative(name) || present(to / name) || !present(from / name)) continue;
    if (!move_entry(from / name, to / name)) {
      logging::log(Area::Tasks, "could not move {} into the library folder {}", (from / name).string(), to.string());
      // Names moved before the failure stay moved, though the row is not counted; the next pass
      // skips them.
      return Moved::Some;
    }
    outcome = Moved::All;
  }
  return outcome;
}

}  // namespace

CoreStatus remember_library_fallback(Store& store) {
  return set_meta(store, kLibraryFallbackKey, store.media_root().string());
}

std::size_t bring_back_stranded_items(Store& store) {
  auto noted = get_meta(store, kLibraryFallbackKey);
  if (!noted || !*noted || (*noted)->empty()) return 0;
  const fs::path from = **noted;
  const fs::path& to = store.media_root();
  if (from == to) return 0;  // still falling back to the same folder
  std::size_t moved = 0;
  bool left_behind = false;
  if (present(from)) {
    auto rows = every_row(store);
    if (!rows) {
      logging::log(Area::Tasks, "could not list the items to bring back from {}: {}", from.string(), rows.error().text());
      // Returning before the note is deleted lets a later start try again.
      return 0;
    }
    for (const auto& row : *rows) {
      switch (bring_back(from, to, row)) {
        case Moved::All: ++moved; break;
        case Moved::Some: left_behind = true; break;
        case Moved::Nothing: break;
      }
    }
  }
  if (moved > 0) {
    logging::log(Area::Tasks, "moved {} item(s) added while the library folder was missing from {} into {}", moved,
                 from.string(), to.string());
  }
  if (!left_behind) (void)delete_meta(store, kLibraryFallbackKey);
  return moved;
}

}  // namespace quorvane::core
