#pragma once
// Small steps the session's files share: deletions whose failure changes nothing, and the text
// of whatever a task threw (for "... task panicked: {}").
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

namespace quorvane::recording {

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
