#pragma once
// Small file-system helpers shared by import, thumbnails and other subsystems' asset folders.
#include <filesystem>

#include "runtime/result.hpp"

namespace quorvane::library {

// Creates the folder with its missing parents (mode 0777 before the umask).
Status ensure_dir(const std::filesystem::path& dir);

// True when something can be stat'ed at the path (links followed).
bool path_exists(const std::filesystem::path& path);

// Copies a file to `to`, which must not exist yet; on failure nothing is left at `to`. The error
// is the system's reason.
Status copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quorvane::library
