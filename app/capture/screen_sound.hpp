#pragma once
// One sound of a screen recording, read from the sound server in this process: what the system
// plays (the default output's monitor) or a microphone, 48 kHz stereo float, into a ring that the
// recording's writer empties. The time of the first sample is stamped once (what the stream was
// late by when it came taken off), so every later sample's time follows from its place: the
// writer puts the sound on the picture's clock with it.
//
// A stream the server ends (the device went, the server stopped) delivers nothing more; the
// writer fills the rest of the recording with silence.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture/sample_ring.hpp"
#include "runtime/result.hpp"

namespace quorvane::capture {

inline constexpr std::uint32_t kScreenSoundRate = 48000;
inline constexpr std::uint32_t kScreenSoundChannels = 2;

enum class ScreenSoundKind { System, Microphone };

class ScreenSound {
 public:
  // `device`: the microphone's server name; none is the server's default. Waits (bounded) until
  // the stream records.
  static Result<std::unique_ptr<ScreenSound>> start(ScreenSoundKind kind, const std::optional<std::string>& device);
  ~ScreenSound();
  ScreenSound(const ScreenSound&) = delete;
  ScreenSound& operator=(const ScreenSound&) = delete;

  // Interleaved samples (frames x 2), oldest first.
  SampleRing& ring() { return ring_; }
  // monotonic_ns of the ring's first sample; 0 until one came.
  std::uint64_t first_sample_ns() const { return first_sample_ns_.load(); }
  // Frames pushed into the ring so far (refused ones included), as the writer counts time.
  std::uint64_t frames_delivered() const { return delivered_.load(); }
  // Frames the ring had no room for.
  std::uint64_t frames_dropped() const { return dropped_.load(); }
  // Ends delivery; the ring is not touched afterwards. Idempotent.
  void stop();

  struct Stream;

 private:
  ScreenSound();
  SampleRing ring_;
  std::atomic<std::uint64_t> first_sample_ns_{0};
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::unique_ptr<Stream> stream_;
};

}  // namespace quorvane::capture
