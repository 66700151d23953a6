#pragma once
// A downloaded WebVTT caption track read into timed cues, and the rolling-caption clean-up that
// removes the words each cue repeats from the one before. Pure functions: no I/O, no failures.
//
// Caption files come from outside: a timestamp with a sign, or one whose fields do not fit in
// 64 bits when added up, marks its cue as unreadable and the cue is dropped (rather than wrapping
// round into a huge or negative time).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::url_intake {

struct CaptionCue {
  std::string text;  // markup removed, lines joined with single spaces; never empty
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool operator==(const CaptionCue&) const = default;
};

std::vector<CaptionCue> parse_vtt(std::string_view text);

// "mm:ss.fff" or "hh:mm:ss.fff" (a comma may stand for the point); 0 for any other shape and for
// a hostile value.
std::uint64_t parse_vtt_timestamp(std::string_view text);
// The same, but none for a hostile value (a sign, or more than fits).
std::optional<std::uint64_t> read_vtt_timestamp(std::string_view text);

// Lists of more than 3 cues where at least a quarter of the neighbours extend the cue before
// lose the repeated words; any other list comes back unchanged.
std::vector<CaptionCue> clean_caption_segments(std::vector<CaptionCue> cues);

}  // namespace quorvane::url_intake
