#include "core/render_plan.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <compare>

#include <fmt/format.h>

#include "core/edit_drafts.hpp"

namespace quorvane::core {

namespace {

CoreError invalid_edit(std::string detail) { return {CoreError::Kind::InvalidEdit, std::move(detail)}; }

// Seconds with exactly three decimals: 1500 -> "1.500".
std::string seconds(std::uint64_t ms) { return fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::uint64_t fraction_to_ms(double fraction, std::uint64_t duration_ms) {
  const double ms = std::round(fraction * static_cast<double>(duration_ms));
  if (!(ms > 0)) return 0;
  return static_cast<std::uint64_t>(ms);
}

std::vector<KeptRange> plan_timeline(const std::vector<EditSection>& sections, std::uint64_t duration_ms) {
  std::vector<std::pair<double, double>> runs;
  std::optional<std::pair<double, double>> open;
  for (const auto& section : sections) {
    if (section.deleted()) {
      if (open) runs.push_back(*open);
      open.reset();
    } else if (open) {
      open->second = section.end;
    } else {
      open.emplace(section.start, section.end);
    }
  }
  if (open) runs.push_back(*open);

  std::vector<KeptRange> ranges;
  for (const auto& [start, end] : runs) {
    const auto start_ms = fraction_to_ms(start, duration_ms);
    const auto end_ms = fraction_to_ms(end, duration_ms);
    if (end_ms >= start_ms && end_ms - start_ms >= kShortestKeptRangeMs) ranges.push_back({start_ms, end_ms});
  }
  return ranges;
}

std::vector<KeptRange> plan_timeline(const std::vector<double>& cuts, const std::vector<std::string>& deleted,
                                     std::uint64_t duration_ms, double l, double r) {
  return plan_timeline(edit_sections(cuts, deleted, EditTrim{l, r}), duration_ms);
}

CoreResult<CompiledFilter> compile_timeline_filter(const std::vector<PlanClip>& clips, std::uint32_t width,
                                                   std::uint32_t height, std::uint32_t fps) {
  if (clips.empty()) return core_fail(invalid_edit("timeline plan needs at least one clip"));
  std::string filters;
  std::string inputs;
  std::size_t n = 0;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    for (const auto& range : clips[i].ranges) {
      if (range.start_ms >= range.end_ms) {
        return core_fail(invalid_edit(
            fmt::format("timeline clip {} has an empty window: start={} end={}", i, range.start_ms, range.end_ms)));
      }
      filters += fmt::format(
          "[{}:v]trim=start={}:end={},setpts=PTS-STARTPTS,scale={}:{}:force_original_aspect_ratio=decrease,"
          "pad={}:{}:(ow-iw)/2:(oh-ih)/2,setsar=1,fps={}[v{}];",
          i, seconds(range.start_ms), seconds(range.end_ms), width, height, width, height, fps, n);
      if (clips[i].has_audio) {
        filters += fmt::format(
            "[{}:a]atrim=start={}:end={},asetpts=PTS-STARTPTS,aresample=48000,"
            "aformat=sample_fmts=fltp:channel_layouts=stereo[a{}];",
            i, seconds(range.start_ms), seconds(range.end_ms), n);
      } else {
        filters += fmt::format("anullsrc=channel_layout=stereo:sample_rate=48000,atrim=0:{},asetpts=PTS-STARTPTS[a{}];",
                               seconds(range.end_ms - range.start_ms), n);
      }
      inputs += fmt::format("[v{}][a{}]", n, n);
      ++n;
    }
  }
  if (n == 0) return core_fail(invalid_edit("timeline plan is empty (every clip fully deleted or too short)"));
  return CompiledFilter{fmt::format("{}{}concat=n={}:v=1:a=1[v][a]", filters, inputs, n), n};
}

std::string compile_edit_filter(const std::vector<KeptRange>& ranges, bool has_video, bool has_audio) {
  std::string chain;
  std::string pads;
  for (std::size_t n = 0; n < ranges.size(); ++n) {
    const auto start = seconds(ranges[n].start_ms);
    const auto end = seconds(ranges[n].end_ms);
    if (has_video) {
      chain += fmt::format("[0:v]trim=start={}:end={},setpts=PTS-STARTPTS[v{}];", start, end, n);
      pads += fmt::format("[v{}]", n);
    }
    if (has_audio) {
      chain += fmt::format("[0:a]atrim=start={}:end={},asetpts=PTS-STARTPTS[a{}];", start, end, n);
      pads += fmt::format("[a{}]", n);
    }
  }
  const std::string labels = std::string(has_video ? "[v]" : "") + (has_audio ? "[a]" : "");
  return fmt::format("{}{}concat=n={}:v={}:a={}{}", chain, pads, ranges.size(), has_video ? 1 : 0,
                     has_audio ? 1 : 0, labels);
}

CoreResult<std::vector<PlanClip>> stitch_clip_windows(const std::vector<StitchWindow>& windows) {
  std::vector<PlanClip> clips;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto& window = windows[i];
    if (window.in_ms >= window.out_ms) {
      return core_fail(invalid_edit(
          fmt::format("stitch clip {} has an empty window: in={} out={}", i, window.in_ms, window.out_ms)));
    }
    clips.push_back({{{window.in_ms, window.out_ms}}, window.has_audio});
  }
  return clips;
}

std::optional<double> number_after_label(std::string_view line, std::string_view label) {
  const auto at = line.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + label.size());
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  std::size_t length = 0;
  while (length < rest.size() && !is_space(rest[length]) && rest[length] != '|') ++length;
  const auto token = rest.substr(0, length);
  if (token.empty()) return std::nullopt;
  // from_chars refuses a leading "+"; a number with one is still a number.
  const auto digits = token.front() == '+' ? token.substr(1) : token;
  if (digits.empty() || digits.front() == '+' || (token.front() == '+' && digits.front() == '-')) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace quorvane::core
