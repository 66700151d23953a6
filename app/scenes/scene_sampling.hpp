#pragma once
// The pure rules of a scene detection: how many marks a video may get, which candidate times
// are believed, how they are thinned, and when a frame counts as a near-duplicate of the last
// one kept. Everything here is arithmetic over times and signatures; ffmpeg runs elsewhere.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scene_marks.hpp"

namespace quorvane::scenes {

inline constexpr double kSceneThreshold = 0.2;
inline constexpr int kFrameWidth = 512;
inline constexpr std::size_t kEnoughCandidates = 8;
inline constexpr std::size_t kFallbackCandidates = 2;
inline constexpr int kMaxBudget = 100;
inline constexpr double kDedupDelta = 2.0;
inline constexpr std::size_t kSignatureBytes = 16 * 16;

// How many marks a detection keeps at most. `used` is always between 1 and 100; `recorded` is
// what the run's params say: null without a duration, 0 for a duration of zero or less.
struct MarkBudget {
  int used = kMaxBudget;
  std::optional<int> recorded;
  bool has_duration() const { return recorded.has_value() && *recorded > 0; }
};
// One mark a second up to 30 s, then 70 more spread over the next 570 s, at most 100.
MarkBudget mark_budget(std::optional<std::int64_t> duration_ms);

// Decimal text without exponent and without a trailing ".0": 0 -> "0", 1.5 -> "1.5", 0.2 -> "0.2".
std::string decimal_text(double value);
// A time in milliseconds as the seconds ffmpeg's -ss reads: 12345 -> "12.345".
std::string seconds_text(std::int64_t t_ms);

// The times ffmpeg's showinfo logged ("pts_time:" lines), in milliseconds, in the order found.
std::vector<std::int64_t> parse_pts_times(std::string_view log);

// At most n values spread evenly over a sorted list; the first and the last are always taken.
std::vector<std::int64_t> sample_evenly(const std::vector<std::int64_t>& sorted, std::size_t n);

// i * total / count for i in [start, end), in integer arithmetic.
std::vector<std::int64_t> uniform_sample_times(std::int64_t start, std::int64_t end, std::int64_t total, std::int64_t count);

// The candidates a detection goes on with, and under which name.
struct CandidateChoice {
  std::string strategy;  // "scene-change", "keyframe" or "uniform"
  std::vector<std::int64_t> times;
};
// Scene changes when there are 8 or more of them (then `keyframes` is not needed and may be
// none); else key frames when 8 or more, scene changes when 2 or more, key frames when 2 or
// more; else times spread evenly over the duration (none without a positive duration).
CandidateChoice choose_candidates(std::vector<std::int64_t> scene_changes,
                                  const std::optional<std::vector<std::int64_t>>& keyframes, const MarkBudget& budget,
                                  std::optional<std::int64_t> duration_ms);

// The chosen times sorted and without repeats ("candidates" counts them), thinned to the budget
// and labelled with the strategy; a first mark at 0 is the "first-frame".
struct Selection {
  std::vector<core::SceneMark> marks;  // frame_rel_path still empty
  std::size_t candidates = 0;
};
Selection select_scene_marks(std::vector<std::int64_t> times, int budget, std::string_view strategy);

using Signature = std::array<std::uint8_t, kSignatureBytes>;

// Mean absolute difference of two grey 16x16 frames.
double mean_difference(const Signature& a, const Signature& b);

// Which marks stay, in order: a mark is dropped when it and the last kept mark that had a
// signature differ by less than 2.0; a mark without a signature is always kept.
std::vector<bool> keep_distinct(const std::vector<std::optional<Signature>>& signatures);

// The run's params_json, keys sorted: budget, candidates, dedupDelta, strategy, threshold, width.
std::string scene_params_json(const MarkBudget& budget, std::size_t candidates, std::string_view strategy);

}  // namespace quorvane::scenes
