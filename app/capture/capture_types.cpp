/*
 * Implements the small signals that pass between recorder threads, plus the output size rule and
 * the clocks. The four signal classes work alike: a writer changes state under the mutex and
 * notifies all waiters, and a waiter tests that state as its predicate, so an event that came
 * before the wait is not missed. FinalizeSignal and StreamEnd keep their first value, while
 * SourceMoves and Stalls accumulate.
 */
#include "capture/capture_types.hpp"

#include <time.h>

#include <algorithm>

namespace quorvane::capture {

void FinalizeSignal::set_finished() {
  std::lock_guard lock(mutex_);
  if (outcome_) return;
  outcome_ = Finished{};
  changed_.notify_all();
}

void FinalizeSignal::set_failed(std::string text) {
  std::lock_guard lock(mutex_);
  if (outcome_) return;
  outcome_ = Failed{std::move(text)};
  changed_.notify_all();
}

FinalizeSignal::Outcome FinalizeSignal::wait(std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(mutex_);
  // A time-out is returned but not stored, so a later wait can still get the real outcome.
  if (!changed_.wait_for(lock, limit, [&] { return outcome_.has_value(); })) return TimedOut{};
  return *outcome_;
}

bool FinalizeSignal::is_set() const {
  std::lock_guard lock(mutex_);
  return outcome_.has_value();
}

void StreamEnd::end(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  ended_ = true;
  reason_ = std::move(reason);
  changed_.notify_all();
}

std::optional<std::optional<std::string>> StreamEnd::wait(std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return ended_; })) return std::nullopt;
  return reason_;
}

bool StreamEnd::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void SourceMoves::moved() {
  std::lock_guard lock(mutex_);
  ++count_;
  changed_.notify_all();
}

std::uint64_t SourceMoves::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::uint64_t SourceMoves::wait_past(std::uint64_t seen, std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(mutex_);
  // Pass the returned count as the next seen: moves that happen between two waits then collapse
  // into one wake-up, and none is lost.
  changed_.wait_for(lock, limit, [&] { return count_ > seen; });
  return count_;
}

void Stalls::add(Stall stall) {
  std::lock_guard lock(mutex_);
  total_ns_ += stall.length_ns;
  stalls_.push_back(std::move(stall));
  changed_.notify_all();
}

std::uint64_t Stalls::total_ns() const {
  std::lock_guard lock(mutex_);
  return total_ns_;
}

std::vector<Stall> Stalls::wait_past(std::size_t seen, std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return stalls_.size() > seen; });
  // The wait also ends on time-out, and without this check a seen beyond the size would put the
  // start iterator past the end.
  if (stalls_.size() <= seen) return {};
  return {stalls_.begin() + static_cast<std::ptrdiff_t>(seen), stalls_.end()};
}

namespace {
std::atomic<std::uint32_t> long_edge{1920};
}

std::uint32_t capture_long_edge() { return long_edge.load(); }
void set_capture_long_edge(std::uint32_t pixels) { long_edge.store(pixels); }

std::pair<std::uint32_t, std::uint32_t> scale_to_long_edge(std::uint32_t width, std::uint32_t height,
                                                            std::uint32_t edge) {
  // With an edge of 1920, 2560x1441 has factor 0.75: 1441 becomes 1080.75, is cut to 1080, and the
  // result is 1920x1080. A smaller 1367x769 keeps factor 1 but still becomes 1366x768.
  const std::uint32_t longest = std::max<std::uint32_t>(std::max(width, height), 1);
  const double factor = longest > edge ? static_cast<double>(edge) / longest : 1.0;
  auto side = [&](std::uint32_t value) {
    auto scaled = static_cast<std::uint32_t>(factor * value);
    if (scaled <= 2) scaled = 2;
    return scaled & ~std::uint32_t{1};
  };
  return {side(width), side(height)};
}

std::int64_t now_epoch_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Useful for differences, not dates: its zero is unrelated to the epoch.
std::uint64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace quorvane::capture
