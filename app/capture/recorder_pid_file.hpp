#pragma once
// Every recorder child leaves a note of itself beside the file it writes, "<file>.recorder.pid"
// holding the recorder's pid and the pid of the app that started it. A clean end removes it. A
// recorder normally dies with the app (its parent-death signal), but should one outlive a crash,
// the next start finds it by this note and stops it before recovering its file.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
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

// Looks at every note in `folder` left by another process. When its pid is still running with
// the noted file on its command line (/proc/PID/cmdline), asks it to finish its file (SIGINT),
// waits up to `grace` for it to end, then kills it. Removes the note either way. Returns the
// recorders it stopped.
std::vector<StoppedRecorder> stop_stale_recorders(const std::filesystem::path& folder,
                                                  std::chrono::milliseconds grace = std::chrono::seconds(10));

}  // namespace quorvane::capture
