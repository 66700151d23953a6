#pragma once
// The render plan: the only place where a draft's fractions become milliseconds and seconds.
// plan_timeline turns one clip's edits into kept ranges; the compilers turn kept ranges into an
// ffmpeg filter graph. All of it is pure: plans and graphs are made afresh for every render.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/edit_drafts.hpp"

namespace quorvane::core {

// Milliseconds from the start of the clip's source file.
struct KeptRange {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool operator==(const KeptRange&) const = default;
};

// Kept ranges shorter than this are dropped.
inline constexpr std::uint64_t kShortestKeptRangeMs = 20;

// A fraction of the clip in whole milliseconds, halves away from zero; negative results are 0.
std::uint64_t fraction_to_ms(double fraction, std::uint64_t duration_ms);

// The sections of edit_sections (core/edit_drafts.hpp) with deleted ones dropped and
// neighbouring kept ones joined. Times round as fraction_to_ms does; ranges under 20 ms are
// dropped. May be empty.
std::vector<KeptRange> plan_timeline(const std::vector<EditSection>& sections, std::uint64_t duration_ms);
std::vector<KeptRange> plan_timeline(const std::vector<double>& cuts, const std::vector<std::string>& deleted,
                                     std::uint64_t duration_ms, double l, double r);

// One input of a multi-clip graph; its position in the list is its ffmpeg input index.
struct PlanClip {
  std::vector<KeptRange> ranges;
  bool has_audio = false;
};

struct CompiledFilter {
  std::string graph;
  std::size_t segments = 0;
};

// Every range becomes a video piece scaled and padded to width x height with square pixels at
// `fps`, and an audio piece resampled to 48 kHz float stereo (silence of the same length for a
// clip without audio); all pieces are joined by one concat with the outputs [v] and [a].
// Invalid edit draft errors: "timeline plan needs at least one clip", "timeline clip {} has an
// empty window: start={} end={}", "timeline plan is empty (every clip fully deleted or too short)".
CoreResult<CompiledFilter> compile_timeline_filter(const std::vector<PlanClip>& clips, std::uint32_t width,
                                                   std::uint32_t height, std::uint32_t fps);

// The single-input graph of an edit render: trim/atrim pieces of input 0 for the streams the
// file has, joined by concat into [v] and/or [a]; no scaling, the source's size and rate stay.
// The caller makes sure at least one stream and one range are there.
std::string compile_edit_filter(const std::vector<KeptRange>& ranges, bool has_video, bool has_audio);

// One window of a stitch: [in_ms, out_ms) of the clip's source.
struct StitchWindow {
  std::uint64_t in_ms = 0;
  std::uint64_t out_ms = 0;
  bool has_audio = false;
};

// One plan clip per window, in order; the first window whose in is not below its out fails
// with "stitch clip {} has an empty window: in={} out={}" (invalid edit draft). No minimum length.
CoreResult<std::vector<PlanClip>> stitch_clip_windows(const std::vector<StitchWindow>& windows);

// The decimal number after the first occurrence of `label` in `line` (leading white space
// skipped; the number ends at white space or "|"); none when the label is absent or no number
// follows. Reads ffmpeg's "silence_start: 2.5" and "silence_end: 4 | silence_duration: 1.5".
std::optional<double> number_after_label(std::string_view line, std::string_view label);

}  // namespace quorvane::core
