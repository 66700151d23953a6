#include "capture/recorder_pid_file.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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
  std::optional<unsigned long long> owner_start;  // absent in notes of older runs
};

std::optional<Note> read_note(const fs::path& path) {
  std::ifstream in(path);
  Note note;
  if (!(in >> note.recorder >> note.owner) || note.recorder <= 0) return std::nullopt;
  unsigned long long start = 0;
  if (in >> start) note.owner_start = start;
  return note;
}

// The fields of /proc/PID/stat after the command name, which is in parentheses and may itself
// hold spaces and parentheses: field 3 (the state) comes first.
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// A zombie has ended: it is owner of nothing any more.
std::optional<std::vector<std::string>> running_stat_fields(pid_t pid) {
  auto fields = stat_fields(pid);
  if (!fields || fields->empty() || (*fields)[0] == "Z" || (*fields)[0] == "X") return std::nullopt;
  return fields;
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

std::optional<unsigned long long> process_start_time(pid_t pid) {
  const auto fields = stat_fields(pid);
  // Field 22 of the line is the 20th after the name.
  if (!fields || fields->size() < 20) return std::nullopt;
  try {
    return std::stoull((*fields)[19]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool recorder_owner_alive(pid_t recorder, pid_t owner, std::optional<unsigned long long> owner_start) {
  if (owner <= 0) return false;
  const auto fields = running_stat_fields(owner);
  if (!fields) return false;
  if (owner_start) return process_start_time(owner) == owner_start;
  // Without a start time: a recorder is reparented when its owner dies, so a parent that is
  // still the owner proves the owner alive.
  const auto recorder_fields = running_stat_fields(recorder);
  return recorder_fields && recorder_fields->size() > 1 && (*recorder_fields)[1] == std::to_string(owner);
}

fs::path recorder_pid_path(const fs::path& output) {
  return output.parent_path() / (output.filename().string() + std::string(kRecorderPidSuffix));
}

RecorderPidFile::RecorderPidFile(const fs::path& output, pid_t recorder) : path_(recorder_pid_path(output)) {
  std::ofstream out(path_, std::ios::trunc);
  out << recorder << ' ' << ::getpid();
  if (const auto started = process_start_time(::getpid())) out << ' ' << *started;
  out << '\n';
  out.close();
  written_ = static_cast<bool>(out);
  if (!written_) logging::log(Area::App, "could not write the recorder note {}", path_.string());
}

RecorderPidFile::~RecorderPidFile() {
  if (!written_) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

RecorderSweep stop_stale_recorders(const fs::path& folder, std::chrono::milliseconds grace) {
  RecorderSweep sweep;
  std::error_code error;
  std::vector<fs::path> notes;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().ends_with(kRecorderPidSuffix)) notes.push_back(it->path());
  }
  for (const auto& path : notes) {
    const auto note = read_note(path);
    const std::string name = path.filename().string();
    const fs::path output = folder / name.substr(0, name.size() - kRecorderPidSuffix.size());
    // One of this run's own recorders, or one of another instance that still runs. (A note of an
    // earlier run can name this process's pid, as in a container that starts it with the same
    // pid each time: the start time tells them apart.)
    if (note && recorder_owner_alive(note->recorder, note->owner, note->owner_start)) {
      sweep.live.push_back(output);
      continue;
    }
    if (note && writes(note->recorder, output)) {
      logging::log(Area::App, "stopping recorder {} of an earlier run, still writing {}", note->recorder,
                   output.string());
      ::kill(note->recorder, SIGINT);
      if (!wait_gone(note->recorder, grace)) {
        ::kill(note->recorder, SIGKILL);
        wait_gone(note->recorder, std::chrono::seconds(5));
      }
      sweep.stopped.push_back({note->recorder, output});
    }
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  return sweep;
}

}  // namespace quorvane::capture
