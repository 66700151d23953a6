#pragma once
// The microphone with no sound server: the samples of a WAV file (PCM 16/24/32-bit or float32,
// any channel count), or a 440 Hz tone at 48 kHz mono, delivered in 10 ms buffers at real-time
// pace and looped. There is no far end. A WAV with no samples delivers nothing.
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "capture/mic_source.hpp"

namespace quorvane::capture {

struct PcmSamples {
  AudioFormat format;
  std::vector<float> samples;  // interleaved
};

// Errors: "read WAV {path}: {why}".
Result<PcmSamples> read_wav(const std::filesystem::path& path);
PcmSamples generated_tone();

std::unique_ptr<MicSource> make_synthetic_source(PcmSamples samples);

}  // namespace quorvane::capture
