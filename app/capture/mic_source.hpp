#pragma once
// Where a microphone take's samples come from. A source delivers interleaved float32 frames of
// the near end (the microphone) and, when asked, mono frames of the far end (what the system
// plays, for echo cancellation) into two rings, from its own real-time thread, and stamps the
// first near-end sample's time once.
//
// Two sources exist: the sound server's default source with the default sink's monitor as the
// far end, and (under the synthetic capture switch) a WAV file or a tone played at real-time pace.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/sample_ring.hpp"
#include "runtime/result.hpp"

namespace quorvane::capture {

struct AudioFormat {
  double sample_rate = 48000;
  std::uint32_t channels = 1;
  bool interleaved = true;
};

// "{rate} Hz, {channels} ch, interleaved={true|false}", the rate with no decimals.
std::string describe_format(const AudioFormat& format);

// What a running source fills. Sized by the take before the source starts.
struct CaptureRings {
  CaptureRings(std::size_t near_capacity, std::size_t far_capacity) : near(near_capacity), far(far_capacity) {}
  SampleRing near;
  SampleRing far;
  std::atomic<std::uint64_t> first_sample_ns{0};  // monotonic_ns's clock; 0 until a sample came
  std::atomic<std::uint64_t> dropped_samples{0};  // refused by a full ring

  // Called by a source on its audio thread for a near-end buffer of `frames` frames that ended
  // now: pushes it, and stamps its first sample's time if none is stamped yet.
  void deliver_near(const float* samples, std::size_t count, std::size_t frames, double sample_rate);
  void deliver_far(const float* samples, std::size_t count);
};

class MicSource {
 public:
  virtual ~MicSource() = default;
  virtual const AudioFormat& format() const = 0;
  // Begins delivering into `rings` (far end too when `far_end`); an error text when it cannot.
  virtual Status start(CaptureRings& rings, bool far_end) = 0;
  // Ends delivery: after it returns, the rings are not touched again. Safe to call twice.
  virtual void stop() = 0;
};

// The source for the current environment: synthetic under the capture switch, else the sound
// server. A synthetic source whose WAV cannot be read is an error here.
Result<std::unique_ptr<MicSource>> open_mic_source();

}  // namespace quorvane::capture
