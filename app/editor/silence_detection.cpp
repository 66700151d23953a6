/*
 * Runs ffmpeg's silencedetect filter over an item's audio and turns the log it prints into
 * millisecond spans. detect_silences resolves the item, builds the filter with silence_filter,
 * waits for the decode and hands the stderr text with the item's stored length to parse_silences.
 * silences_json then shapes such spans for output.
 */
#include "editor/silence_detection.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/render_plan.hpp"
#include "editor/editor_sources.hpp"
#include "editor/media_probes.hpp"
#include "runtime/find_tool.hpp"
#include "runtime/subprocess.hpp"
#include "runtime/text.hpp"

namespace quorvane::editor {

namespace {

std::uint64_t seconds_to_ms(double seconds) {
  // NaN needs its own test because it compares false with 0, and converting it to an integer is
  // undefined. Negative times become 0; 1.2346 s rounds to 1235 ms.
  if (std::isnan(seconds) || seconds <= 0) return 0;
  return static_cast<std::uint64_t>(std::round(seconds * 1000.0));
}

}  // namespace

std::string silence_filter(std::optional<std::int32_t> noise_db, std::optional<std::uint64_t> min_ms) {
  const double seconds = min_ms ? static_cast<double>(*min_ms) / 1000.0 : 0.6;
  return fmt::format("silencedetect=noise={}dB:d={}", noise_db.value_or(-30), plain_decimal(seconds));
}

std::vector<SilenceSpan> parse_silences(std::string_view log, std::optional<std::uint64_t> duration_ms) {
  // Labels and numbers are ASCII, so bytes that are not UTF-8 never change what is read.
  std::vector<SilenceSpan> spans;
  std::uint64_t pending = 0;
  // A separate flag, because 0 is a valid start time and cannot mean "none pending".
  bool pending_set = false;
  std::string_view rest = log;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    // Without a further newline the rest becomes empty, which ends the loop after this last line.
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto start = core::number_after_label(line, "silence_start:")) {
      pending = seconds_to_ms(*start);
      pending_set = true;
    } else if (auto end = core::number_after_label(line, "silence_end:")) {
      if (!pending_set) continue;
      pending_set = false;
      const auto end_ms = seconds_to_ms(*end);
      if (end_ms > pending) spans.push_back({pending, end_ms});
    }
  }
  // With a start at 9 s and no end, a 10000 ms item yields {9000, 10000}; without a known length
  // the open start is dropped.
  if (pending_set && duration_ms && *duration_ms > pending) spans.push_back({pending, *duration_ms});
  return spans;
}

nlohmann::ordered_json silences_json(const std::vector<SilenceSpan>& spans) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& span : spans) out.push_back({{"startMs", span.start_ms}, {"endMs", span.end_ms}});
  return out;
}

Result<std::vector<SilenceSpan>> detect_silences(core::Store& store, std::string_view media_id,
                                                 std::optional<std::int32_t> noise_db,
                                                 std::optional<std::uint64_t> min_ms) {
  auto source = live_source(store, media_id);
  if (!source) return fail(source.error());
  // Only a definite No returns early; any other answer goes on to the decode, whose failure is
  // reported.
  if (probe_stream_index(source->path, "a") == StreamPresence::No) return std::vector<SilenceSpan>{};
  SubprocessOptions options;
  options.program = find_tool("ffmpeg");
  // The null output discards the decoded audio; the filter's findings arrive in the log on stderr.
  options.args = {"-hide_banner", "-i", source->path.string(), "-af", silence_filter(noise_db, min_ms),
                  "-f",           "null", "-"};
  auto completed = run(std::move(options));
  if (!completed) return fail(fmt::format("ffmpeg silencedetect failed to spawn: {}", completed.error()));
  if (!completed->success()) {
    return fail(fmt::format("ffmpeg silencedetect exited with status {}", exit_status_text(*completed)));
  }
  std::optional<std::uint64_t> duration;
  // A negative length cast to unsigned would become huge and stretch the last span, so only
  // positive ones are used.
  if (source->item.duration_ms && *source->item.duration_ms > 0) {
    duration = static_cast<std::uint64_t>(*source->item.duration_ms);
  }
  return parse_silences(completed->stderr_text, duration);
}

}  // namespace quorvane::editor
