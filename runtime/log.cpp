#include "runtime/log.hpp"

#include <mutex>
#include <unistd.h>

namespace quorvane::logging {
namespace {

std::mutex sink_mutex;
std::function<void(std::string_view)> custom_sink;

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;  // nowhere left to report a failing stderr
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string_view prefix(Area area) {
  switch (area) {
    case Area::App: return "[quorvane] ";
    case Area::Whisper: return "[whisper] ";
    case Area::Vad: return "[vad] ";
    case Area::Diarize: return "[diarize] ";
    case Area::Enrich: return "[enrich] ";
    case Area::Ai: return "[ai] ";
    case Area::UrlIntake: return "[url-intake] ";
    case Area::Core: return "quorvane-core: ";
    case Area::Tasks: return "quorvane: ";
    case Area::Scene: return "[scene] ";
  }
  return "[quorvane] ";
}

void write(Area area, std::string_view message) {
  std::string line;
  line.reserve(prefix(area).size() + message.size() + 1);
  line.append(prefix(area)).append(message).push_back('\n');
  std::lock_guard lock(sink_mutex);
  if (custom_sink) {
    custom_sink(line);
  } else {
    write_all(STDERR_FILENO, line);
  }
}

void set_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sink_mutex);
  custom_sink = std::move(sink);
}

}  // namespace quorvane::logging
