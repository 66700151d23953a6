#pragma once
// The microphone engine: records the system default input with echo cancellation into mono
// float32 CAF files, one per segment, beside a recorder. The recording control makes one per
// recording and drives it from one thread at a time:
//
//   idle --start(path)--> recording --pause--> paused --resume(new path)--> recording
//   recording | paused --stop--> stopped   (the closed segments, in order)
//
// Every pause stops the input and closes one file; every resume opens a new file and starts
// the input again; the input and its formats live from start to stop. A stopped engine cannot
// start again. A segment into which no sample arrived is still listed, with first time 0.
// Errors are the texts the recording control shows or logs.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/mic_source.hpp"
#include "runtime/result.hpp"

namespace quorvane::capture {

class MicTake;

struct MicSegment {
  std::filesystem::path path;
  // monotonic_ns's clock: the first sample written to the file; 0 when none arrived.
  std::uint64_t first_host_ns = 0;
};

struct MicEngineOptions {
  bool echo_cancellation = true;  // off only to measure what cancelling costs
};

class MicEngine {
 public:
  enum class Phase : std::uint8_t { Idle = 0, Recording = 1, Paused = 2, Stopped = 3 };

  explicit MicEngine(MicEngineOptions options = {});
  ~MicEngine();
  MicEngine(const MicEngine&) = delete;
  MicEngine& operator=(const MicEngine&) = delete;

  Status start(const std::filesystem::path& path);
  Status pause();
  Status resume(const std::filesystem::path& path);
  Result<std::vector<MicSegment>> stop();

  Phase phase() const;
  // The open segment's first-sample time so far (0 before its first sample or when none is open).
  std::uint64_t live_first_host_ns() const;

 private:
  struct Formats {
    AudioFormat input;
    AudioFormat mono;
  };

  Result<std::unique_ptr<MicTake>> open_segment(const std::filesystem::path& path);
  std::uint64_t close_segment(std::unique_ptr<MicTake> live);
  Status close_live_into_segments();

  MicEngineOptions options_;
  mutable std::mutex mutex_;
  Phase phase_ = Phase::Idle;
  std::vector<MicSegment> segments_;
  std::optional<std::filesystem::path> pending_path_;
  std::unique_ptr<MicSource> engine_;
  std::optional<Formats> formats_;
  std::unique_ptr<MicTake> live_;
};

}  // namespace quorvane::capture
