/*
 * Turns stored relative paths into paths under the library folder, splits file names, and renames
 * without overwriting. library_file_path first rejects unfit text, then resolves links on both
 * sides and compares the results with inside. No state is kept between calls.
 */
#include "core/library_path.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

#include "runtime/os_error.hpp"

namespace quorvane::core {

namespace fs = std::filesystem;

namespace {

// Compares whole components, not text, so /lib does not contain /library/a. Equal paths count as
// inside, and links must be resolved beforehand.
bool inside(const fs::path& root, const fs::path& candidate) {
  auto root_it = root.begin();
  auto it = candidate.begin();
  for (; root_it != root.end(); ++root_it, ++it) {
    if (root_it->empty()) continue;  // a trailing separator
    if (it == candidate.end() || *it != *root_it) return false;
  }
  return true;
}

}  // namespace

Result<fs::path> library_file_path(const fs::path& media_root, std::string_view rel_path) {
  auto outside = [&] { return fail(std::string(rel_path) + " is outside the library folder"); };
  if (rel_path.empty() || rel_path.front() == '/' || rel_path.find('\0') != std::string_view::npos) return outside();
  fs::path relative{std::string(rel_path)};
  for (const auto& part : relative) {
    if (part == "..") return outside();
  }
  fs::path joined = media_root / relative;
  std::error_code ec;
  fs::path real_root = fs::weakly_canonical(media_root, ec);
  if (ec) return outside();
  // The file need not exist yet: weakly_canonical resolves the leading part that does. The
  // equality test below refuses a path such as "." that names the folder itself.
  fs::path real = fs::weakly_canonical(joined, ec);
  if (ec || !inside(real_root, real) || real == real_root) return outside();
  return joined;
}

FileNameParts split_file_name(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // In ".." the last dot is at 1, so the test for 0 alone would split it.
  if (dot == std::string_view::npos || dot == 0 || file_name == "..") return {std::string(file_name), {}};
  return {std::string(file_name.substr(0, dot)), std::string(file_name.substr(dot + 1))};
}

std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Status move_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int error = errno;
  // Some file systems cannot promise "no replace"; the caller has checked the name is free.
  if (error == EINVAL || error == ENOSYS) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at the target also counts as taken.
    if (fs::exists(fs::symlink_status(to, ec))) return fail(os_error_text(EEXIST));
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    error = errno;
  }
  return fail(os_error_text(error));
}

}  // namespace quorvane::core
