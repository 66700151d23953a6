#pragma once
// Re-encodes a recording with video once before it enters the library: H.264/AAC with the index
// at the front, the microphone balanced and folded to mono when the recording captured it. The
// result is verified (index present, probes, duration within 1 %); anything doubtful is a skip
// and the raw file is imported instead, so this never fails. One encode runs at a time in the
// process: every call holds the compression lock for its whole run, and blocks while another
// holds it, so call it from a blocking thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"
#include "shell/shell.hpp"

namespace quorvane::finish {

namespace fs = std::filesystem;

struct VideoProbe {
  bool has_video = false;
  double duration_s = 0;
};
// ffprobe's codec types and container duration; none when the probe fails or has no duration.
std::optional<VideoProbe> probe_video_and_duration(const fs::path& path);
std::optional<VideoProbe> parse_video_probe(std::string_view output);

// The microseconds of an "out_time_us=" / "out_time_ms=" progress line; none for other lines,
// "N/A", non-numbers and negative values.
std::optional<std::int64_t> parse_progress_line(std::string_view line);

// Lets the first report through, then at most one per 0.5 s of monotonic time.
class ProgressThrottle {
 public:
  explicit ProgressThrottle(std::function<Clock::time_point()> now) : now_(std::move(now)) {}
  bool admit();

 private:
  std::function<Clock::time_point()> now_;
  std::optional<Clock::time_point> last_;
};

// Process-wide: at most one recording encode at a time.
std::mutex& compression_lock();

struct CompressOptions {
  bool mic = false;
  // Percent 0..100 while the encode runs, throttled.
  std::function<void(double pct)> progress;
  const Clock* clock = nullptr;  // the steady clock when not given
  // Where the encoder is found (tests put a stand-in there), and the scheduler wrapper used when
  // it exists.
  std::string ffmpeg;  // find_tool("ffmpeg") when empty
  fs::path taskpolicy = "/usr/sbin/taskpolicy";
  // Quitting: the encode is stopped and the recording goes on uncompressed, as after a failure.
  std::stop_token stop;
  // The encoder's thread count; 0 takes compression_thread_count() (benchmarks compare others).
  int threads = 0;
  // The input's probe when the caller has just made it (it is not run again); probed when none.
  std::optional<VideoProbe> source;
};

struct Compressed {
  fs::path path;
  bool is_new = false;  // a new "qoz.mp4" file the caller deletes after importing it
};

// Threads for the encode: the usable processors, at most 8, and 2 when they cannot be told.
// Not the idle count the inference pools take: the encoder's threads wait on each other without
// spinning, so a busy processor slows one of them down rather than all, and one thread alone on
// a busy machine only makes the user wait longer for the item.
int compression_threads_for(int processors);
int compression_thread_count();

// The input path with its extension replaced by "qoz.mp4".
fs::path compressed_path(const fs::path& input);
// The encoder's arguments after the program.
std::vector<std::string> compression_args(const fs::path& input, const fs::path& output,
                                          const std::optional<std::string>& audio_filter, int threads);

Compressed compress_recording(const fs::path& input, const CompressOptions& options);

// "capture:processing" {"stem", "pct"} to every window (pct null when not finite).
void emit_compression_progress(shell::Shell& app, std::string_view stem, double pct);

}  // namespace quorvane::finish
