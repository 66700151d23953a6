#pragma once
// The picture of a portal screen cast, read from its PipeWire stream in this process (GStreamer's
// pipewiresrc into an appsink) and written as a YUV4MPEG stream at a constant rate into a pipe
// (frame_pipe.hpp), from which the recorder's ffmpeg child encodes it exactly as it encodes an
// X11 grab. Each frame is converted straight into the record that is written, which a large
// frame lends to the pipe instead of copying it.
//
// PipeWire only delivers a frame when the screen changes, so a still screen would give the
// encoder nothing at all. A writer thread paced by the clock sends the latest frame at every tick
// instead, repeating it while the screen is still: every segment gets frames at the recording's
// rate, and its length follows the clock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "runtime/result.hpp"

namespace quorvane::capture {

struct PipewireFeedOptions {
  int pipewire_fd = -1;  // the portal's PipeWire connection (duplicated; the caller keeps its own)
  std::uint32_t node_id = 0;
  int fps = 24;
  // The stream's size as the portal told it: the picture's size when the compositor sends no
  // first frame (it sends frames on change only, and the screen may be still).
  std::optional<std::pair<int, int>> size_hint;
  // What the stream shows (a monitor by its place), or empty. Without a first frame, the last
  // picture an earlier feed of the same source had is still what the screen shows, and stands in.
  std::string source_key;
  // The stream ended by itself (the desktop ended the cast, the compositor went): runs once, on
  // the writer's thread, with the reason, before the reader sees the end. Not for finish/stop.
  std::function<void(const std::string& why)> on_end;
};

class PipewireFeed {
 public:
  // Starts reading and waits (bounded) for the stream's first frame, whose size it then knows;
  // without one, the source's last picture (or a black frame) at the size the stream negotiated
  // (or the hint) stands in.
  static Result<std::unique_ptr<PipewireFeed>> start(const PipewireFeedOptions& options);
  ~PipewireFeed();
  PipewireFeed(const PipewireFeed&) = delete;
  PipewireFeed& operator=(const PipewireFeed&) = delete;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // What ffmpeg opens to read the stream (a path to this process's read end of the pipe).
  const std::string& reader_path() const { return reader_path_; }
  // Once the reader has opened it: drops this process's read end, so the writer learns when the
  // reader goes.
  void reader_attached();
  // Ends the stream after a whole frame: the reader sees its end and finishes its file.
  // Idempotent.
  void finish();
  // Stops at once. Idempotent.
  void stop();

  struct Pipeline;

 private:
  PipewireFeed() = default;
  std::unique_ptr<Pipeline> pipeline_;
  int read_fd_ = -1;
  std::string reader_path_;
  std::uint32_t width_ = 0, height_ = 0;
};

}  // namespace quorvane::capture
