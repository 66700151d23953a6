#pragma once
// The application's own copy of the downloader, "tools/yt-dlp" in the data folder: installed when
// missing, refreshed in the background when older than 7 days, never failing the command that
// asked. A copy is verified against the release's SHA-256 list before it is moved into place in
// one rename; nothing unverified is ever left at the executable's path.
//
// Downloads follow only https redirects, are bounded in size and fail after a minute without a
// byte. The checksum list comes from the same host as the executable, so it guards against a
// broken transfer, not against a hostile host.
#include <chrono>
#include <filesystem>
#include <optional>

#include "runtime/result.hpp"
#include "runtime/task_runtime.hpp"
#include "url_intake/intake_setup.hpp"

namespace quorvane::url_intake {

inline constexpr std::chrono::seconds kManagedCopyMaxAge{604'800};

// Strictly more than 7 days between the file's modification time and now.
bool managed_copy_stale(std::chrono::system_clock::time_point modified, std::chrono::system_clock::time_point now);

// Downloads, verifies and installs the release asset at `executable`.
Status install_managed_ytdlp(const IntakeSetup& setup, const std::filesystem::path& executable);

// Install now (missing), refresh in the background (stale) or nothing; failures are only logged.
void ensure_managed_ytdlp(const IntakeSetup& setup, TaskRuntime& runtime,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quorvane::url_intake
