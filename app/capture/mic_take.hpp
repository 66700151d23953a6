#pragma once
// One running recording of the microphone into one CAF file: a started source fills the rings
// on its audio thread, and a writer thread drains them, runs echo cancellation when asked
// (webrtc audio processing on 10 ms frames, the far end fed as the reverse stream) and writes.
// The audio thread never allocates, locks or touches the file.
//
// Output: channel 0 of the input as mono, or (plain takes that keep the input as it is) every
// channel. finish() stops the source, writes what is buffered, closes the file and answers the
// first sample's time on monotonic_ns's clock (0 when no sample arrived).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "capture/caf_writer.hpp"
#include "capture/mic_source.hpp"

namespace quorvane::capture {

struct MicTakeOptions {
  bool echo_cancellation = false;
  bool all_channels = false;  // ignored with echo cancellation, which is mono
  // Written before ": writeFromBuffer failed: {}" when a write fails ("mic_engine", "aec-spike: plain").
  std::string log_label = "mic_engine";
};

// The format written for `input` under `options`.
AudioFormat take_output_format(const AudioFormat& input, const MicTakeOptions& options);

class MicTake {
 public:
  // Opens the file; the system's error text when it cannot be created.
  static Result<std::unique_ptr<MicTake>> create(const std::filesystem::path& path, const AudioFormat& input,
                                                 MicTakeOptions options);
  MicTake(const MicTake&) = delete;
  MicTake& operator=(const MicTake&) = delete;
  ~MicTake();

  // Starts `source` and the writer; on an error nothing runs (the caller deletes the file).
  Status start(MicSource& source);
  std::uint64_t first_sample_ns() const { return rings_.first_sample_ns.load(); }
  std::uint64_t finish();

 private:
  struct Processor;
  MicTake(CafWriter file, const AudioFormat& input, MicTakeOptions options);
  void write_loop();

  CafWriter file_;
  AudioFormat input_;
  MicTakeOptions options_;
  CaptureRings rings_;
  std::unique_ptr<Processor> processor_;
  MicSource* source_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread writer_;
  bool finished_ = false;
};

}  // namespace quorvane::capture
