#include "library/library_relocation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "core/utf8_text.hpp"
#include "library/library_services.hpp"
#include "runtime/os_error.hpp"
#include "runtime/subprocess.hpp"
#include "runtime/xdg_dirs.hpp"
#include "runtime/text.hpp"

namespace quorvane::library {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    std::string text = part.string();
    if (text.empty() || (text == "." && !parts.empty())) continue;
    parts.push_back(std::move(text));
  }
  return parts;
}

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

bool exists_at(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Result<fs::path> resolved_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(os_error_text(errno));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// Written beside the target and renamed over it, so the file is never half written.
Status write_media_root_file(const fs::path& app_data_dir, const std::string& text) {
  fs::path target = app_data_dir / "media_root.txt";
  fs::path temporary = app_data_dir / "media_root.txt.tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return fail(os_error_text(errno ? errno : EIO));
    out << text;
    out.flush();
    if (!out) {
      ::unlink(temporary.c_str());
      return fail(os_error_text(errno ? errno : EIO));
    }
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return fail(os_error_text(error));
  }
  return {};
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

Status move_with_mv(const fs::path& source, const fs::path& destination, const std::string& mv_program) {
  SubprocessOptions mv;
  mv.program = mv_program;
  mv.args = {source.string(), destination.string()};
  mv.stdout_opts.capture = false;
  auto ran = run(std::move(mv));
  if (!ran) return fail("mv: " + ran.error());
  if (ran->success()) return {};
  return fail(std::string(trim_ascii(ran->stderr_text)));
}

Status move_library_folder(std::string_view entered, const fs::path& current_root, const fs::path& app_data_dir,
                           const std::string& mv_program) {
  const std::string trimmed(core::trim_unicode_whitespace(entered));
  if (trimmed.empty() || trimmed.front() != '/') return fail("Choose a folder by its full path.");
  if (!is_directory(trimmed)) return fail(fmt::format("{} isn't a folder.", trimmed));

  auto current = resolved_path(current_root);
  if (!current) return fail(fmt::format("{}: {}", current_root.string(), current.error()));
  auto target = resolved_path(trimmed);
  if (!target) return fail(fmt::format("{}: {}", trimmed, target.error()));
  if (paths_equal(*current, *target)) return fail("That's already the library folder.");
  if (starts_with_components(*target, *current) || starts_with_components(*current, *target)) {
    return fail("Pick a folder outside the current library folder.");
  }

  fs::path probe = *target / ".quorvane-write-probe";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(fmt::format("Can't write to that folder: {}", os_error_text(errno)));
  ::close(fd);
  ::unlink(probe.c_str());

  auto entries = list_folder_entries(*current);
  if (!entries) return fail(fmt::format("{}: {}", current->string(), entries.error()));
  for (const auto& entry : *entries) {
    if (exists_at(*target / entry.filename())) {
      return fail(fmt::format("{} already has a file named {} \u2014 pick an empty folder.", target->string(),
                              entry.filename().string()));
    }
  }

  // Puts back what moved; the failure's text, with every entry that stayed behind.
  std::vector<fs::path> moved;
  auto roll_back = [&](const std::string& error) -> Status {
    std::string report;
    for (const auto& done : moved) {
      fs::path now_at = *target / done.filename();
      if (auto back = move_with_mv(now_at, *current, mv_program); !back) {
        report += fmt::format("\n  couldn't restore {}: {}", now_at.string(), back.error());
      }
    }
    if (!report.empty()) return fail(fmt::format("Move failed AND the rollback was incomplete: {}{}", error, report));
    return fail(fmt::format("Move failed, nothing was changed: {}", error));
  };
  for (const auto& entry : *entries) {
    auto move = move_with_mv(entry, *target, mv_program);
    if (!move) return roll_back(move.error());
    moved.push_back(entry);
  }

  // Without media_root.txt the next launch opens the old folder: a library left in the new one
  // would look empty, so the files go back.
  if (auto saved = write_media_root_file(app_data_dir, trimmed); !saved) {
    return roll_back(fmt::format("the location couldn't be saved: {}", saved.error()));
  }
  return {};
}

Status set_media_root(shell::Shell& app, core::Store& store, std::string_view path) {
  auto recording = app.state().get<RecordingActivity>();
  if (recording && recording->is_recording_active && recording->is_recording_active()) {
    return fail("Stop the current recording before moving the library.");
  }
  auto data_dir = xdg::app_data_dir();
  if (!data_dir) return fail(data_dir.error());
  if (auto moved = move_library_folder(path, store.media_root(), *data_dir); !moved) return moved;
  app.exit(0);
  return {};
}

}  // namespace quorvane::library
