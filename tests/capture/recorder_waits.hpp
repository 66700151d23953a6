#pragma once
// Waiting for a running recorder to have delivered a number of video frames.
#include <chrono>
#include <cstdint>
#include <thread>

#include "capture/recorder.hpp"

namespace quorvane::capture {

// Returns once `frames` video frames were delivered, or after two minutes.
inline void record_frames(const Recorder& recorder, std::uint64_t frames) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (recorder.shared->frames.load() < frames && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quorvane::capture
