#pragma once
// The picture of a portal screen cast, read from its PipeWire stream in this process (GStreamer's
// pipewiresrc) and written as a YUV4MPEG stream at a constant 24 frames a second into a pipe,
// from which the recorder's ffmpeg child encodes it exactly as it encodes an X11 grab.
//
// PipeWire only delivers a frame when the screen changes; the last frame is repeated meanwhile,
// so the recording's time runs with the clock.
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/result.hpp"

namespace quorvane::capture {

struct PipewireFeedOptions {
  int pipewire_fd = -1;  // the portal's PipeWire connection (duplicated; the caller keeps its own)
  std::uint32_t node_id = 0;
  int fps = 24;
};

class PipewireFeed {
 public:
  // Starts reading and waits (bounded) for the stream's first frame, whose size it then knows.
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
  // Ends the stream: the reader sees its end and finishes its file. Idempotent.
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
