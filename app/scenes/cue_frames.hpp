#pragma once
// Frames an agent asks for at times of its choosing ("cue" frames): which times are served,
// how a crop region is clamped, what each file is called and which filters cut it. The name
// carries the width and region, so the same request finds the same file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::scenes {

inline constexpr std::size_t kMaxCueTimes = 50;
inline constexpr std::uint32_t kDefaultCueWidth = 1280;
inline constexpr double kSmallestRegion = 0.01;

// A crop as fractions of the frame.
struct FrameRegion {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool operator==(const FrameRegion&) const = default;
};

struct SceneFramesQuery {
  std::optional<std::int64_t> start_ms;  // stored marks before it are left out
  std::optional<std::int64_t> end_ms;    // stored marks after it are left out
  std::optional<std::uint64_t> max_frames;
  std::optional<FrameRegion> region;     // on-demand frames only
  std::vector<std::int64_t> timestamps_ms;
  std::optional<std::uint32_t> width;    // absent: 1280; 0: native size
};

// The region clamped into the frame; none when absent, not finite, or thinner than 1 %.
std::optional<FrameRegion> used_region(const std::optional<FrameRegion>& region);

// Non-negative times, sorted, without repeats, at most 50 spread evenly.
std::vector<std::int64_t> cue_times(std::vector<std::int64_t> requested);

// "cue-000012345-w1280-r100_0_500_1000.jpg"
std::string cue_file_name(std::int64_t t_ms, std::optional<std::uint32_t> width, const std::optional<FrameRegion>& region);

// The -vf text (crop, then scale unless the width is 0); empty when there is no filter.
std::string cue_filters(std::optional<std::uint32_t> width, const std::optional<FrameRegion>& region);

}  // namespace quorvane::scenes
