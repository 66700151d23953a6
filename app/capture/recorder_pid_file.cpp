#include "capture/recorder_pid_file.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "runtime/log.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane::capture {

namespace fs = std::filesystem;
using logging::Area;

namespace {

struct Note {
  pid_t recorder = 0;
  pid_t owner = 0;
};

std::optional<Note> read_note(const fs::path& path) {
  std::ifstream in(path);
  Note note;
  if (!(in >> note.recorder >> note.owner) || note.recorder <= 0) return std::nullopt;
  return note;
}

// True when `pid` runs with `output` as one of its arguments: the recorder of that file, and not
// some other process that got the pid since.
bool writes(pid_t pid, const fs::path& output) {
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  if (!in) return false;
  const std::string wanted = output.string();
  std::string arg;
  while (std::getline(in, arg, '\0')) {
    if (arg == wanted) return true;
  }
  return false;
}

// Waits until `pid` has ended (a zombie counts): false when it is still running after `limit`.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.open()) return errno == ESRCH;
  pollfd watch{fd.get(), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&watch, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

fs::path recorder_pid_path(const fs::path& output) {
  return output.parent_path() / (output.filename().string() + std::string(kRecorderPidSuffix));
}

RecorderPidFile::RecorderPidFile(const fs::path& output, pid_t recorder) : path_(recorder_pid_path(output)) {
  std::ofstream out(path_, std::ios::trunc);
  out << recorder << ' ' << ::getpid() << '\n';
  out.close();
  written_ = static_cast<bool>(out);
  if (!written_) logging::log(Area::App, "could not write the recorder note {}", path_.string());
}

RecorderPidFile::~RecorderPidFile() {
  if (!written_) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

std::vector<StoppedRecorder> stop_stale_recorders(const fs::path& folder, std::chrono::milliseconds grace) {
  std::vector<StoppedRecorder> stopped;
  std::error_code error;
  std::vector<fs::path> notes;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().ends_with(kRecorderPidSuffix)) notes.push_back(it->path());
  }
  for (const auto& path : notes) {
    const auto note = read_note(path);
    if (note && note->owner == ::getpid()) continue;  // one of this run's own recorders
    const std::string name = path.filename().string();
    const fs::path output = folder / name.substr(0, name.size() - kRecorderPidSuffix.size());
    if (note && writes(note->recorder, output)) {
      logging::log(Area::App, "stopping recorder {} of an earlier run, still writing {}", note->recorder,
                   output.string());
      ::kill(note->recorder, SIGINT);
      if (!wait_gone(note->recorder, grace)) {
        ::kill(note->recorder, SIGKILL);
        wait_gone(note->recorder, std::chrono::seconds(5));
      }
      stopped.push_back({note->recorder, output});
    }
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  return stopped;
}

}  // namespace quorvane::capture
