#pragma once
// One running instance per library. The first start on a data folder takes an exclusive lock
// (flock) on "instance.lock" in it, held for the process's life and released by the kernel
// however the process ends, so a crashed run never blocks the next start. The file holds the
// holder's pid, for the refusal's text. A start that finds the lock taken touches nothing of the
// library (recorders, files, rows) and fails with a text naming the running instance.
#include <filesystem>

#include "runtime/result.hpp"

namespace quorvane::startup {

inline constexpr const char* kInstanceLockName = "instance.lock";

// Takes the lock for `data_dir`, or succeeds at once when this process holds it already.
Status lock_library(const std::filesystem::path& data_dir);

}  // namespace quorvane::startup
