#pragma once
// What every recorder back end shares: the capture target, the outcome a back end reports once
// its file is complete (FinalizeSignal), the count of delivered video frames, the end-of-stream
// slot a supervisor waits on, the output size rule and the clocks recordings are stamped with.
//
// A back end owns its child process or audio stream; these small shared pieces are what the
// recording control reads while it runs and after it stops. All of them are thread-safe.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::capture {

// What the recording control asks to record.
struct DisplayTarget {
  std::optional<std::uint32_t> display_id;
};
// Fractions of the display (0..1); values that are not finite count as 0.
struct RegionTarget {
  double x = 0, y = 0, width = 0, height = 0;
  std::optional<std::uint32_t> display_id;
};
struct WindowTarget {
  std::uint32_t window_id = 0;
};
struct CameraTarget {};
struct AudioTarget {};
using CaptureTarget = std::variant<DisplayTarget, RegionTarget, WindowTarget, CameraTarget, AudioTarget>;

// A back end's outcome once its file is complete. The first outcome written wins.
class FinalizeSignal {
 public:
  struct Finished {};
  struct Failed {
    std::string text;
  };
  struct TimedOut {};
  using Outcome = std::variant<Finished, Failed, TimedOut>;

  void set_finished();
  void set_failed(std::string text);
  // The outcome, or TimedOut when none arrived within `limit` (monotonic clock).
  Outcome wait(std::chrono::steady_clock::duration limit) const;
  bool is_set() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<Outcome> outcome_;
};

// The end of a capture stream that nobody asked for (the child exited, the device vanished):
// not ended, ended without a reason, or ended with a reason text. The first end wins.
class StreamEnd {
 public:
  void end(std::optional<std::string> reason);
  // Waits up to `limit`; nullopt while not ended, else the reason (which may itself be empty).
  std::optional<std::optional<std::string>> wait(std::chrono::steady_clock::duration limit) const;
  bool ended() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool ended_ = false;
  std::optional<std::string> reason_;
};

// How often the place of what a screen recorder records changed (a window moved or resized, a
// display changed), so that what frames it on the screen can follow; a watcher waits for the next.
class SourceMoves {
 public:
  void moved();
  std::uint64_t count() const;
  // The count once it is past `seen`, or as it is after `limit`.
  std::uint64_t wait_past(std::uint64_t seen, std::chrono::steady_clock::duration limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t count_ = 0;
};

// A stall left out of a segment (its picture could not be taken for a while): where, in ns of
// the segment's own time, how long, and why in words for the user ("the screen did not answer").
struct Stall {
  std::uint64_t at_ns = 0;
  std::uint64_t length_ns = 0;
  std::string why;
};

// The stalls a recorder left out so far, for the recording's clock and for a watcher to tell.
class Stalls {
 public:
  void add(Stall stall);
  // All the time left out.
  std::uint64_t total_ns() const;
  // The stalls after the first `seen`, once there are any, or none after `limit`.
  std::vector<Stall> wait_past(std::size_t seen, std::chrono::steady_clock::duration limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Stall> stalls_;
  std::uint64_t total_ns_ = 0;
};

// What a supervisor reads of a running recorder: video frames delivered so far (audio is not
// counted: a first frame and a stall are about the picture), and the end-of-stream slot.
struct RecorderShared {
  std::atomic<std::uint64_t> frames{0};
  StreamEnd stream_end;
  SourceMoves moves;
  Stalls stalls;
  // Monotonic ns (monotonic_ns's clock) of the first sample written, 0 until known.
  std::atomic<std::uint64_t> first_sample_ns{0};
  // Monotonic ns of the file's time zero: the first video frame by the source's own time stamp,
  // or the origin the command line moved every input's stamps to. 0 when the source does not
  // stamp frames with the time they were taken (synthetic sources).
  std::atomic<std::uint64_t> first_frame_ns{0};

  // Raises the frame count to `count` (it never goes down).
  void count_frames(std::uint64_t count) {
    auto seen = frames.load();
    while (count > seen && !frames.compare_exchange_weak(seen, count)) {
    }
  }
};

// The long edge recordings are scaled to; 1920 until the setting is loaded or changed.
std::uint32_t capture_long_edge();
void set_capture_long_edge(std::uint32_t pixels);

// Scales (w, h) down so that its longer side is at most the long edge; every side at least 2
// and even (0, 1, 2 and 3 all give 2).
std::pair<std::uint32_t, std::uint32_t> scale_to_long_edge(std::uint32_t width, std::uint32_t height,
                                                            std::uint32_t long_edge);
inline std::pair<std::uint32_t, std::uint32_t> scale_to_long_edge(std::uint32_t width, std::uint32_t height) {
  return scale_to_long_edge(width, height, capture_long_edge());
}

// Milliseconds since the Unix epoch; 0 when the clock reads before it.
std::int64_t now_epoch_ms();
// The one monotonic clock every first-sample time is stamped on (CLOCK_MONOTONIC, ns).
std::uint64_t monotonic_ns();

}  // namespace quorvane::capture
