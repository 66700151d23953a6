#pragma once
// Collects the log lines written while it lives, instead of sending them to standard error.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log.hpp"

namespace quorvane::testing {

class LogCapture {
 public:
  LogCapture() {
    logging::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { logging::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // The same lines without their line ends.
  std::vector<std::string> texts() {
    auto all = lines();
    for (auto& line : all) {
      if (line.ends_with('\n')) line.pop_back();
    }
    return all;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quorvane::testing
