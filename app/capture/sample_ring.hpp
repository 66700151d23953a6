#pragma once
// A single-producer single-consumer ring of float samples, sized once: the audio thread pushes,
// the writer thread pops, and neither allocates, locks or waits. What does not fit is refused
// (the producer counts it as dropped) rather than overwriting samples not yet written.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>

namespace quorvane::capture {

class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity) : capacity_(capacity), data_(std::make_unique<float[]>(capacity)) {}
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  // Producer: copies what fits (all of it or a prefix); answers how many were taken. A null
  // `samples` pushes silence.
  std::size_t push(const float* samples, std::size_t count) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t n = std::min(count, capacity_ - (head - tail));
    for (std::size_t i = 0; i < n; ++i) data_[(head + i) % capacity_] = samples ? samples[i] : 0.0f;
    head_.store(head + n, std::memory_order_release);
    return n;
  }

  // Consumer: moves up to out.size() samples into `out`; answers how many.
  std::size_t pop(std::span<float> out) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    const std::size_t n = std::min(out.size(), head - tail);
    for (std::size_t i = 0; i < n; ++i) out[i] = data_[(tail + i) % capacity_];
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }

  std::size_t available() const {
    return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
  }

 private:
  const std::size_t capacity_;
  std::unique_ptr<float[]> data_;
  std::atomic<std::size_t> head_{0};  // total pushed
  std::atomic<std::size_t> tail_{0};  // total popped
};

}  // namespace quorvane::capture
