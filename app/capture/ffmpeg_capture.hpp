#pragma once
// One recorder segment written by an ffmpeg child. The child is started with the input and
// output arguments a back end builds, reports progress on its standard output (counted into the
// shared frame count), and is stopped gracefully with SIGINT, after which ffmpeg closes its file
// and exits; kill() ends it at once.
//
// ffmpeg drops what its inputs have queued when SIGINT comes, and on a busy machine it runs
// seconds behind its live inputs: a recording stopped at once lost the end the user saw. So on a
// timeline fixed by the command line, a stop first waits (bounded) until the picture written
// reaches the moment of the stop, then sends SIGINT.
//
// The child never outlives the app: it is started by the watcher thread, which lives until the
// child is reaped, with SIGINT as its parent-death signal (a crash still closes the file), and a
// note beside its file names it for the next start should it survive anyway.
//
// The picture's clock is the picture's own: ffmpeg (run with "-loglevel level+info") reports the
// time stamp of the first frame of input 0 as "start:" when it opens the input, and for a live
// grabber that is the wall-clock instant of the frame. The progress report, which with a sound
// server input only begins seconds later, is not used for it. A command line that moves every
// input's stamps to one origin of its own gives that origin instead (`timeline_origin_ns`).
//
// A watcher thread reaps the child and settles the outcome:
//   - after a stop was asked for: finished when it exited cleanly and the file exists, else
//     failed with ffmpeg's last error line;
//   - without a stop: the stream ended by itself (StreamEnd gets ffmpeg's last error line), and
//     the FinalizeSignal settles the same way, so a stop that comes later does not wait.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/capture_types.hpp"
#include "runtime/result.hpp"
#include "runtime/subprocess.hpp"

namespace quorvane::capture {

struct FfmpegCaptureOptions {
  // Empty: the ffmpeg find_tool finds.
  std::string program;
  // Everything after the program name, output path included.
  std::vector<std::string> args;
  std::filesystem::path output;
  // Count `frame=` progress into the shared frame count (recorders with a picture).
  bool count_frames = true;
  // How long start() waits for the first progress report before it counts the child as
  // started; an exit before that is a failed start.
  std::chrono::milliseconds start_wait{5000};
  // monotonic_ns of the output's time zero when the command line fixes it; 0: the first frame of
  // input 0 is time zero.
  std::uint64_t timeline_origin_ns = 0;
  // The picture's constant frame rate on that timeline (0: a stop does not wait for the picture):
  // the progress report's frame count over it is the time written.
  int timeline_fps = 0;
  // How long a stop waits for the picture to reach the stop before it stops the child anyway.
  std::chrono::milliseconds drain_limit{2000};
  // Extra environment for the child (tests point it at a private X or sound server).
  std::vector<std::pair<std::string, std::string>> env;
  // The shared state to report into, when the caller made it first (its inputs may report before
  // the child starts); none: a new one.
  std::shared_ptr<RecorderShared> shared;
};

class FfmpegCapture {
 public:
  // Starts the child; an error carries ffmpeg's last error line (or the reason it could not run).
  static Result<std::unique_ptr<FfmpegCapture>> start(FfmpegCaptureOptions options);

  FfmpegCapture(const FfmpegCapture&) = delete;
  FfmpegCapture& operator=(const FfmpegCapture&) = delete;
  // Kills a child still running and waits for the watcher.
  ~FfmpegCapture();

  // SIGINT: ffmpeg writes out what it holds and exits. On a fixed timeline it first waits, up to
  // the drain limit, for the picture to be written up to now; else it returns at once.
  void request_stop();
  // The child is to end by itself, its inputs ending: that end is a stop's, not the stream's.
  void expect_end() { stop_requested_ = true; }
  // SIGKILL now.
  void kill();
  // Blocks until the child has been reaped.
  void join();

  const std::shared_ptr<FinalizeSignal>& finalize_signal() const { return finalize_; }
  const std::shared_ptr<RecorderShared>& shared() const { return shared_; }
  const std::filesystem::path& output() const { return output_; }
  pid_t pid() const { return pid_.load(); }
  // The arguments the child was started with (benchmarks run the same command line bare).
  const std::vector<std::string>& args() const { return args_; }

 private:
  FfmpegCapture() = default;
  void run(SubprocessOptions options);
  void watch(Child child);
  void read_error_line(std::string_view line);
  void drain_to(std::uint64_t stop_ns);

  std::filesystem::path output_;
  std::vector<std::string> args_;
  bool count_frames_ = true;
  std::uint64_t timeline_origin_ns_ = 0;
  int timeline_fps_ = 0;
  std::chrono::milliseconds drain_limit_{2000};
  std::atomic<std::uint64_t> written_frames_{0};  // the last progress report's frame count
  std::atomic<pid_t> pid_{0};
  std::optional<std::string> spawn_error_;  // guarded by started_mutex_
  bool in_first_input_ = false;             // stderr is within the description of input 0
  std::shared_ptr<FinalizeSignal> finalize_ = std::make_shared<FinalizeSignal>();
  std::shared_ptr<RecorderShared> shared_ = std::make_shared<RecorderShared>();
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> progressed_{false};
  std::atomic<bool> exited_{false};
  std::mutex started_mutex_;
  std::condition_variable started_;
  std::condition_variable progress_;  // a frame count came, or the child ended
  std::string last_error_line_;  // guarded by started_mutex_
  std::optional<Completed> completed_;  // guarded by started_mutex_
  Child* child_ = nullptr;  // valid while the watcher runs; guarded by started_mutex_
  std::thread watcher_;
};

// The ffmpeg used for capture.
std::string capture_ffmpeg();

}  // namespace quorvane::capture
