/*
 * Moves the library folder for a running app. The command first asks whether a recording is
 * active, then passes the entered text and the store's current root to the move. The move settles
 * any interrupted predecessor, runs its checks on both folders, and only then hands a journal of
 * entry names to the core move, so a refused folder leaves the library's files where they were. An
 * exit is requested only after the move succeeded.
 */
#include "library/library_relocation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/utf8_text.hpp"
#include "library/library_services.hpp"
#include "runtime/os_error.hpp"
#include "runtime/log.hpp"
#include "runtime/xdg_dirs.hpp"
#include "runtime/text.hpp"

namespace quorvane::library {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    std::string text = part.string();
    // A trailing slash yields an empty last part, and inner dots change nothing: "/a/./b/" becomes
    // "/", "a", "b". A leading "." stays, and ".." is not resolved.
    if (text.empty() || (text == "." && !parts.empty())) continue;
    parts.push_back(std::move(text));
  }
  return parts;
}

// Compares whole names, so "/data/lib2" does not start with "/data/lib" although its text does.
// Equal paths count as a prefix.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto whole = components(path);
  auto head = components(prefix);
  if (head.size() > whole.size()) return false;
  return std::equal(head.begin(), head.end(), whole.begin());
}

bool is_directory(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Uses lstat so that a dangling symbolic link still counts as occupying its name.
bool exists_at(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Result<fs::path> resolved_path(const fs::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the free once it is
  // copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(os_error_text(errno));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

bool paths_equal(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  return components(a) == components(b);
}

Result<std::vector<fs::path>> list_folder_entries(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail(os_error_text(errno));
  std::vector<fs::path> entries;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(folder / std::string(name));
  }
  ::closedir(dir);
  return entries;
}

Status move_library_folder(std::string_view entered, const fs::path& current_root, const fs::path& app_data_dir,
                           const core::MoveOptions& options) {
  // A move an interrupted run left behind is finished or undone before another begins.
  if (auto settled = core::settle_library_move(app_data_dir, options); !settled) {
    return fail(fmt::format("An earlier library move that was interrupted can't be settled: {}", settled.error()));
  }
  const std::string trimmed(core::trim_unicode_whitespace(entered));
  if (trimmed.empty() || trimmed.front() != '/') return fail("Choose a folder by its full path.");
  if (!is_directory(trimmed)) return fail(fmt::format("{} isn't a folder.", trimmed));

  // Both folders are resolved before they are compared; otherwise a symbolic link could make one
  // folder look like two.
  auto current = resolved_path(current_root);
  if (!current) return fail(fmt::format("{}: {}", current_root.string(), current.error()));
  auto target = resolved_path(trimmed);
  if (!target) return fail(fmt::format("{}: {}", trimmed, target.error()));
  if (paths_equal(*current, *target)) return fail("That's already the library folder.");
  // Checked both ways: a target inside the library would have to be moved into itself, and a
  // parent of the library would receive its entries around the old folder.
  if (starts_with_components(*target, *current) || starts_with_components(*current, *target)) {
    return fail("Pick a folder outside the current library folder.");
  }

  // Creating a real file also catches a read-only mount, which permission bits alone would not
  // show.
  fs::path probe = *target / ".quorvane-write-probe";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(fmt::format("Can't write to that folder: {}", os_error_text(errno)));
  ::close(fd);
  ::unlink(probe.c_str());

  auto entries = list_folder_entries(*current);
  if (!entries) return fail(fmt::format("{}: {}", current->string(), entries.error()));
  // All names are checked before anything moves, so one clash refuses the whole move. A target
  // holding only unrelated names passes.
  for (const auto& entry : *entries) {
    if (exists_at(*target / entry.filename())) {
      return fail(fmt::format("{} already has a file named {} \u2014 pick an empty folder.", target->string(),
                              entry.filename().string()));
    }
  }

  // The journal holds bare entry names beside the two resolved roots, while `entered` keeps the
  // trimmed text the user gave.
  core::MoveJournal journal;
  journal.from = *current;
  journal.to = *target;
  journal.entered = trimmed;
  for (const auto& entry : *entries) journal.entries.push_back(entry.filename().string());
  return core::run_library_move(app_data_dir, std::move(journal), options);
}

namespace {

// The test seam of QUORVANE_TEST_HOLD_MOVE: the move waits at the named step until killed.
core::MoveOptions move_options_from_env() {
  core::MoveOptions options;
  const char* held = std::getenv("QUORVANE_TEST_HOLD_MOVE");
  if (held == nullptr || *held == '\0') return options;
  // The name is copied into the closure, which outlives this function. Steps with other names
  // return success at once, so the move runs normally up to the held one.
  options.at_step = [held = std::string(held)](std::string_view step) -> Status {
    if (step != held) return {};
    logging::log(logging::Area::Tasks, "library move held at {}", step);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  return options;
}

}  // namespace

Status set_media_root(shell::Shell& app, core::Store& store, std::string_view path) {
  // With no service registered, or one without a callback, the move goes ahead as if nothing were
  // recording.
  auto recording = app.state().get<RecordingActivity>();
  if (recording && recording->is_recording_active && recording->is_recording_active()) {
    return fail("Stop the current recording before moving the library.");
  }
  auto data_dir = xdg::app_data_dir();
  if (!data_dir) return fail(data_dir.error());
  if (auto moved = move_library_folder(path, store.media_root(), *data_dir, move_options_from_env()); !moved) {
    return moved;
  }
  app.exit(0);
  return {};
}

}  // namespace quorvane::library
