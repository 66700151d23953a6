#pragma once
// A writer of linear-PCM float32 Core Audio Format files: the 'caff' header, a 'desc' chunk
// and a 'data' chunk whose size is written as "unknown" (-1) while the file grows and patched
// with the real size at close. A file whose writer died early still reads: readers take an
// unknown size as "to the end of the file".
//
// Samples are interleaved little-endian float32 (one channel for the microphone's takes).
// Not thread-safe: one thread writes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "runtime/result.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane::capture {

class CafWriter {
 public:
  // Creates or truncates the file (never through a symbolic link). Errors carry the system's text.
  static Result<CafWriter> create(const std::filesystem::path& path, double sample_rate, std::uint32_t channels = 1);

  CafWriter(CafWriter&&) noexcept = default;
  CafWriter& operator=(CafWriter&&) noexcept = default;
  ~CafWriter();

  // Appends whole frames (samples.size() a multiple of the channel count).
  Status write(std::span<const float> samples);
  // Patches the data size and closes; later calls do nothing.
  Status close();

  std::uint64_t frames_written() const { return frames_; }

 private:
  CafWriter(UniqueFd fd, std::uint32_t channels) : fd_(std::move(fd)), channels_(channels) {}

  UniqueFd fd_;
  std::uint32_t channels_ = 1;
  std::uint64_t frames_ = 0;
};

}  // namespace quorvane::capture
