#pragma once
// What the microphone tests write and read: small WAV inputs, and the level and samples of a
// recorded file as ffmpeg (not our own reader) decodes them.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "runtime/find_tool.hpp"
#include "runtime/subprocess.hpp"

namespace quorvane::testing {

// A 16-bit PCM WAV of interleaved samples in [-1, 1].
inline void write_wav16(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                        const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + data_size);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(data_size);
  for (float s : samples) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767.0f))));
}

// The file decoded to mono float32 by ffmpeg, after skipping `skip_seconds`.
inline std::optional<std::vector<float>> decode_samples(const std::filesystem::path& file, double skip_seconds = 0) {
  SubprocessOptions run;
  run.program = find_tool("ffmpeg");
  run.args = {"-v", "error", "-ss", std::to_string(skip_seconds), "-i", file.string(), "-f", "f32le", "-"};
  auto done = quorvane::run(std::move(run));
  if (!done || !done->success()) return std::nullopt;
  std::vector<float> samples(done->stdout_text.size() / sizeof(float));
  std::memcpy(samples.data(), done->stdout_text.data(), samples.size() * sizeof(float));
  return samples;
}

// RMS level in dB relative to full scale; -inf-like -200 for silence.
inline double rms_db(const std::vector<float>& samples) {
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  const double rms = samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
  return rms > 0 ? 20 * std::log10(rms) : -200;
}

}  // namespace quorvane::testing
