#pragma once
// Small steps the session's files share: deletions whose failure changes nothing, the text of
// whatever a task threw (for "... task panicked: {}"), and the age of a source's first stamp.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "capture/capture_types.hpp"
#include "runtime/clock.hpp"

namespace quorvane::recording {

// How long ago a recorder's source stamped `first_ns` (monotonic_ns's clock); zero when unknown.
// A recording's time starts there, not when its start was seen.
inline Clock::duration since_host_ns(std::uint64_t first_ns) {
  const std::uint64_t now = capture::monotonic_ns();
  if (first_ns == 0 || first_ns > now) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(now - first_ns));
}

inline void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

inline std::string what_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace quorvane::recording
