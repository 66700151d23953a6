#pragma once
// Speakers laid over a transcript's segments, and names suggested from voice profiles.
//
// - overlay_turns_on_segments gives each segment the speaker of the turn that overlaps it
//   longest (first turn on a tie; touching is no overlap); a segment no turn overlaps keeps what
//   it had. Every other key is kept, and objects are written back with sorted keys.
// - match_voice_profiles offers each profile name only to the speaker it fits best (>= 0.58) and
//   gives each speaker the best of the names that chose it.
// - speaker_time_ranges lists a speaker's segments in seconds, for enrolment.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/diarization_turns.hpp"
#include "core/voice_profiles.hpp"
#include "runtime/result.hpp"
#include "speakers/voiceprints.hpp"

namespace quorvane::speakers {

inline constexpr float kSuggestionThreshold = 0.58f;

struct Overlaid {
  std::string segments_json;
  std::size_t speakers = 0;  // distinct speakers placed on at least one segment
};
// Errors: "parse segments_json: {}", "segments to json: {}".
Result<Overlaid> overlay_turns_on_segments(std::string_view segments_json, const std::vector<core::Turn>& turns);

struct SpeakerSuggestion {
  std::string name;
  float score = 0;
};
std::map<std::int32_t, SpeakerSuggestion> match_voice_profiles(LazyEmbeddingExtractor& extractor,
                                                               std::span<const float> samples,
                                                               const std::vector<RawTurn>& turns,
                                                               const std::vector<core::VoiceExemplar>& profiles);
// Best score per name over all speakers (already voiceprinted), then one name per speaker.
std::map<std::int32_t, SpeakerSuggestion> suggest_names(
    const std::map<std::int32_t, std::vector<float>>& voiceprints, const std::vector<core::VoiceExemplar>& profiles);

// Error: "parse segments_json: {}".
Result<std::vector<TimeRange>> speaker_time_ranges(std::string_view segments_json, std::int64_t speaker);

// A turn in milliseconds: seconds x 1000 in double precision, halves away from zero.
core::Turn to_stored_turn(const RawTurn& turn);

}  // namespace quorvane::speakers
