/*
 * Holds the arithmetic of a detection, without touching files or processes. The duration gives a
 * budget and ffmpeg's log gives times; choose_candidates picks one source of times,
 * select_scene_marks thins it to the budget, and keep_distinct compares the signatures of the
 * chosen marks. Nothing is kept between calls. The even sampling relies on ascending input, which
 * its callers must provide.
 */
#include "scenes/scene_sampling.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace quorvane::scenes {

MarkBudget mark_budget(std::optional<std::int64_t> duration_ms) {
  if (!duration_ms) return {kMaxBudget, std::nullopt};
  const double seconds = static_cast<double>(std::max<std::int64_t>(*duration_ms, 0)) / 1000.0;
  // An unknown duration is recorded as absent and one of zero or less as 0, yet both work with
  // kMaxBudget marks.
  if (!(seconds > 0)) return {kMaxBudget, 0};
  // One mark per second up to 30 seconds, then 70 more spread over the next 570: 315 seconds give
  // 30 + 285 * 70 / 570 = 65, before the cap.
  const double x = seconds <= 30 ? seconds : 30 + (seconds - 30) * 70 / 570;
  const int rounded = static_cast<int>(std::min<double>(std::round(x), kMaxBudget));
  // A clip of 0.4 seconds rounds to 0 and still gets one mark.
  const int budget = std::max(rounded, 1);
  return {budget, budget};
}

std::string decimal_text(double value) {
  // Fixed notation keeps exponents out of the ffmpeg arguments. The longest such text of a double
  // has fewer than 330 characters, so the buffer suffices.
  char buffer[400];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc{}) return "0";
  std::string text(buffer, end);
  return text == "-0" ? "0" : text;
}

std::string seconds_text(std::int64_t t_ms) { return decimal_text(static_cast<double>(t_ms) / 1000.0); }

std::vector<std::int64_t> parse_pts_times(std::string_view log) {
  constexpr std::string_view kMarker = "pts_time:";
  std::vector<std::int64_t> times;
  while (!log.empty()) {
    auto newline = log.find('\n');
    std::string_view line = log.substr(0, newline);
    log.remove_prefix(newline == std::string_view::npos ? log.size() : newline + 1);
    auto at = line.find(kMarker);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + kMarker.size());
    // Cut at a second marker, so "pts_time:1.5pts_time:2" yields 1.5.
    rest = rest.substr(0, rest.find(kMarker));
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    auto token_end = std::find_if(rest.begin(), rest.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    std::string token(rest.begin(), token_end);
    if (token.empty()) continue;
    char* parsed_end = nullptr;
    const double t = std::strtod(token.c_str(), &parsed_end);
    // The whole token must be a number: "1.5x" is skipped, not read as 1.5.
    if (parsed_end != token.c_str() + token.size() || !std::isfinite(t) || t < 0) continue;
    const double ms = std::round(t * 1000.0);
    // Values near 2^63 and above do not fit the integer, and converting them would be undefined
    // behaviour.
    if (ms >= 9.2e18) continue;
    times.push_back(static_cast<std::int64_t>(ms));
  }
  return times;
}

std::vector<std::int64_t> sample_evenly(const std::vector<std::int64_t>& sorted, std::size_t n) {
  const std::size_t count = sorted.size();
  if (n == 0) return {};
  if (n >= count) return sorted;
  // Handled apart because the formula below divides by n - 1.
  if (n == 1) return {sorted.front()};
  std::vector<std::int64_t> taken;
  for (std::size_t i = 0; i < n; ++i) {
    // The first and last values are always taken: six values with n = 3 give indexes 0, 3 and 5,
    // as 2.5 rounds up to 3.
    const double at = std::round(static_cast<double>(count - 1) * static_cast<double>(i) / static_cast<double>(n - 1));
    const auto index = std::min(count - 1, static_cast<std::size_t>(at));
    if (taken.empty() || taken.back() != sorted[index]) taken.push_back(sorted[index]);
  }
  return taken;
}

std::vector<std::int64_t> uniform_sample_times(std::int64_t start, std::int64_t end, std::int64_t total, std::int64_t count) {
  std::vector<std::int64_t> times;
  // Multiplying before dividing keeps the steps even: a total of 10000 and a count of 4 give 0,
  // 2500, 5000 and 7500. The count must not be 0 unless the range is empty.
  for (std::int64_t i = start; i < end; ++i) times.push_back(i * total / count);
  return times;
}

CandidateChoice choose_candidates(std::vector<std::int64_t> scene_changes,
                                  const std::optional<std::vector<std::int64_t>>& keyframes, const MarkBudget& budget,
                                  std::optional<std::int64_t> duration_ms) {
  // Scene changes win over key frames at each threshold: both are tried against kEnoughCandidates,
  // then both against kFallbackCandidates. Without a key frame list, scene changes are taken
  // however few they are.
  if (scene_changes.size() >= kEnoughCandidates || !keyframes) return {"scene-change", std::move(scene_changes)};
  if (keyframes->size() >= kEnoughCandidates) return {"keyframe", *keyframes};
  if (scene_changes.size() >= kFallbackCandidates) return {"scene-change", std::move(scene_changes)};
  if (keyframes->size() >= kFallbackCandidates) return {"keyframe", *keyframes};
  if (duration_ms && *duration_ms > 0) {
    return {"uniform", uniform_sample_times(0, budget.used, *duration_ms, budget.used)};
  }
  // Without a usable duration there is nothing to spread times over, so no marks result.
  return {"uniform", {}};
}

Selection select_scene_marks(std::vector<std::int64_t> times, int budget, std::string_view strategy) {
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  Selection selection;
  // Counted after repeats are removed but before thinning, so it can exceed the number of marks.
  selection.candidates = times.size();
  for (auto t : sample_evenly(times, static_cast<std::size_t>(std::max(budget, 0)))) {
    selection.marks.push_back({t, {}, std::string(strategy)});
  }
  // The times are ascending, so only the front mark can be at 0; its reason replaces the
  // strategy's name.
  if (!selection.marks.empty() && selection.marks.front().t_ms == 0) selection.marks.front().reason = "first-frame";
  return selection;
}

double mean_difference(const Signature& a, const Signature& b) {
  long sum = 0;
  // The casts to int let a difference go below zero before abs. Two frames that differ by 10 in
  // every pixel give a mean of 10.
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return static_cast<double>(sum) / static_cast<double>(a.size());
}

std::vector<bool> keep_distinct(const std::vector<std::optional<Signature>>& signatures) {
  std::vector<bool> keep;
  // Points at the last kept signature, not at the previous one: in a slow fade each step may be
  // small, but a mark is kept again once the drift from the reference reaches kDedupDelta.
  const Signature* reference = nullptr;
  for (const auto& signature : signatures) {
    if (signature && reference && mean_difference(*signature, *reference) < kDedupDelta) {
      keep.push_back(false);
      continue;
    }
    keep.push_back(true);
    // A mark without a signature is kept, since it cannot be compared, and leaves the reference as
    // it was.
    if (signature) reference = &*signature;
  }
  return keep;
}

std::string scene_params_json(const MarkBudget& budget, std::size_t candidates, std::string_view strategy) {
  // nlohmann::json orders its keys by name, so equal parameters give equal text.
  nlohmann::json params = {
      {"budget", budget.recorded ? nlohmann::json(*budget.recorded) : nlohmann::json(nullptr)},
      {"candidates", candidates},
      {"dedupDelta", kDedupDelta},
      {"strategy", strategy},
      {"threshold", kSceneThreshold},
      {"width", kFrameWidth},
  };
  return params.dump();
}

}  // namespace quorvane::scenes
