#pragma once
// Waiting for the microphone engine's open segment to have its first sample.
#include <chrono>
#include <cstdint>
#include <thread>

#include "capture/mic_engine.hpp"
#include "support/time_scale.hpp"

namespace quorvane::capture {

// The open segment's first-sample time, or 0 when none arrived within 30 s (scaled).
inline std::uint64_t wait_first_sample(const MicEngine& engine) {
  const auto deadline = std::chrono::steady_clock::now() + quorvane::testing::scaled(std::chrono::seconds(30));
  while (engine.live_first_host_ns() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return engine.live_first_host_ns();
}

}  // namespace quorvane::capture
