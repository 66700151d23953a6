#pragma once
// What the audio benchmarks share: a scratch folder of their own per process, and 16 kHz mono
// 16-bit PCM WAV files written from samples.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorvane::bench {

// "<tmp>/quorvane-bench-<name>-<pid>", made on first use; the benchmark removes it.
inline std::filesystem::path scratch_dir(const std::string& name) {
  auto path = std::filesystem::temp_directory_path() / ("quorvane-bench-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(path);
  return path;
}

// A 16 kHz mono 16-bit WAV file of `samples`, each written as trunc(s * scale).
inline void write_wav_16k(const std::filesystem::path& path, const std::vector<float>& samples,
                          float scale = 32767.0F) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out << "RIFF";
  u32(36 + bytes);
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out << "data";
  u32(bytes);
  for (float s : samples) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(s * scale)));
}

// Samples decoded from 16-bit audio (s / 32768) written back unchanged: a reader that divides
// by 32768 gets the very same samples.
inline void write_wav_16k_exact(const std::filesystem::path& path, const std::vector<float>& samples) {
  write_wav_16k(path, samples, 32768.0F);
}

}  // namespace quorvane::bench
