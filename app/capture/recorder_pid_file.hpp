#pragma once
// Every recorder child leaves a note of itself beside the file it writes, "<file>.recorder.pid"
// holding the recorder's pid, the pid of the app that started it (its owner) and the owner's
// start time (field 22 of /proc/PID/stat, so a pid the system has handed on is not taken for the
// owner). A clean end removes it. A recorder normally dies with the app (its parent-death
// signal), but should one outlive a crash, the next start finds it by this note and stops it
// before recovering its file. A recorder whose owner still runs is that owner's business: it,
// its note and its file are left alone.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane::capture {

inline constexpr std::string_view kRecorderPidSuffix = ".recorder.pid";

std::filesystem::path recorder_pid_path(const std::filesystem::path& output);

// Written at construction (a failure is logged: the note is a safety net, not a condition of
// recording), removed at destruction.
class RecorderPidFile {
 public:
  RecorderPidFile(const std::filesystem::path& output, pid_t recorder);
  ~RecorderPidFile();
  RecorderPidFile(const RecorderPidFile&) = delete;
  RecorderPidFile& operator=(const RecorderPidFile&) = delete;

 private:
  std::filesystem::path path_;
  bool written_ = false;
};

struct StoppedRecorder {
  pid_t pid = 0;
  std::filesystem::path output;
};

struct RecorderSweep {
  std::vector<StoppedRecorder> stopped;
  // The files of recorders whose owner still runs (this process included): still being written.
  std::vector<std::filesystem::path> live;
};

// The start time the kernel gives a process (clock ticks since boot); none when it is gone.
std::optional<unsigned long long> process_start_time(pid_t pid);

// True while the note's owner runs: the process with that pid and start time, or, for a note
// written without a start time, the recorder's parent.
bool recorder_owner_alive(pid_t recorder, pid_t owner, std::optional<unsigned long long> owner_start);

// Looks at every note in `folder`. A note whose owner runs is left alone (its file is listed as
// live). Otherwise, when its pid is still running with the noted file on its command line
// (/proc/PID/cmdline), asks it to finish its file (SIGINT), waits up to `grace` for it to end,
// then kills it; the note is removed either way.
RecorderSweep stop_stale_recorders(const std::filesystem::path& folder,
                                   std::chrono::milliseconds grace = std::chrono::seconds(10));

}  // namespace quorvane::capture
