#include "capture/mic_source.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "capture/capture_source.hpp"
#include "capture/capture_types.hpp"
#include "capture/pulse_mic.hpp"
#include "capture/synthetic_mic.hpp"

namespace quorvane::capture {

std::string describe_format(const AudioFormat& format) {
  return fmt::format("{:.0f} Hz, {} ch, interleaved={}", format.sample_rate, format.channels, format.interleaved);
}

void CaptureRings::deliver_near(const float* samples, std::size_t count, std::size_t frames, double sample_rate) {
  const std::size_t taken = near.push(samples, count);
  if (taken < count) dropped_samples.fetch_add(count - taken, std::memory_order_relaxed);
  if (first_sample_ns.load(std::memory_order_relaxed) == 0 && frames > 0) {
    // The buffer ends now; its first sample was captured its length ago.
    const auto length = static_cast<std::uint64_t>(static_cast<double>(frames) * 1e9 / sample_rate);
    const std::uint64_t now = monotonic_ns();
    std::uint64_t expected = 0;
    first_sample_ns.compare_exchange_strong(expected, now > length ? now - length : 1);
  }
}

void CaptureRings::deliver_far(const float* samples, std::size_t count) {
  const std::size_t taken = far.push(samples, count);
  if (taken < count) dropped_samples.fetch_add(count - taken, std::memory_order_relaxed);
}

Result<std::unique_ptr<MicSource>> open_mic_source() {
  if (!capture_is_synthetic()) return make_pulse_source();
  const char* wav = std::getenv("QUORVANE_CAPTURE_WAV");
  if (!wav || !*wav) return make_synthetic_source(generated_tone());
  auto samples = read_wav(wav);
  if (!samples) return fail(samples.error());
  return make_synthetic_source(std::move(*samples));
}

}  // namespace quorvane::capture
