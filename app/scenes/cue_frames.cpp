/*
 * Turns an agent's frame request into what a cut needs: a clamped crop, a list of times, a file
 * name and an ffmpeg filter text. The functions share no state, but the name and the filters must
 * be built from the same width and the same clamped region, or different pictures could land under
 * one name.
 */
#include "scenes/cue_frames.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "scenes/scene_sampling.hpp"

namespace quorvane::scenes {

std::optional<FrameRegion> used_region(const std::optional<FrameRegion>& region) {
  if (!region) return std::nullopt;
  const auto& r = *region;
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.w) || !std::isfinite(r.h)) return std::nullopt;
  FrameRegion clamped;
  clamped.x = std::clamp(r.x, 0.0, 1.0);
  clamped.y = std::clamp(r.y, 0.0, 1.0);
  // Limited to what remains right of the clamped x: x 0.75 with w 0.5 gives 0.25. An x of 1 leaves
  // 0, which the size check below rejects.
  clamped.w = std::min(std::max(r.w, 0.0), 1.0 - clamped.x);
  clamped.h = std::min(std::max(r.h, 0.0), 1.0 - clamped.y);
  if (clamped.w < kSmallestRegion || clamped.h < kSmallestRegion) return std::nullopt;
  return clamped;
}

std::vector<std::int64_t> cue_times(std::vector<std::int64_t> requested) {
  std::erase_if(requested, [](std::int64_t t) { return t < 0; });
  std::sort(requested.begin(), requested.end());
  requested.erase(std::unique(requested.begin(), requested.end()), requested.end());
  return sample_evenly(requested, kMaxCueTimes);
}

std::string cue_file_name(std::int64_t t_ms, std::optional<std::uint32_t> width, const std::optional<FrameRegion>& region) {
  std::string name = fmt::format("cue-{:09}", t_ms);
  if (!width) {
    name += fmt::format("-w{}", kDefaultCueWidth);
  } else if (*width == 0) {
    name += "-wnat";
  } else {
    name += fmt::format("-w{}", *width);
  }
  if (region) {
    // Rounded to thousandths, so 0.1234 becomes 123 and regions that differ by less can share a
    // name.
    auto permille = [](double v) { return std::llround(v * 1000); };
    name += fmt::format("-r{}_{}_{}_{}", permille(region->x), permille(region->y), permille(region->w), permille(region->h));
  }
  return name + ".jpg";
}

std::string cue_filters(std::optional<std::uint32_t> width, const std::optional<FrameRegion>& region) {
  std::vector<std::string> filters;
  if (region) {
    filters.push_back(fmt::format("crop=iw*{}:ih*{}:iw*{}:ih*{}", decimal_text(region->w), decimal_text(region->h),
                                  decimal_text(region->x), decimal_text(region->y)));
  }
  // Scaling after the crop makes the width that of the cut region, not of the whole frame; -2
  // keeps the aspect ratio with an even height.
  if (!width || *width != 0) filters.push_back(fmt::format("scale={}:-2", width.value_or(kDefaultCueWidth)));
  return fmt::format("{}", fmt::join(filters, ","));
}

}  // namespace quorvane::scenes
