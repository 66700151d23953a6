/*
 * Matches speaker turns to transcript segments by time, and voiceprints to named profiles by
 * cosine similarity. Raw turns in seconds become stored millisecond turns, which are then written
 * into the segments' JSON as speaker numbers. For names, each speaker's turns are gathered into
 * audio, embedded once and scored against the exemplars. The functions keep no state between
 * calls, and bad JSON comes back as an error rather than an exception.
 */
#include "speakers/overlay.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/log.hpp"

namespace quorvane::speakers {

namespace {

// An integer that fits a signed 64-bit value, else 0.
std::int64_t integer_or_zero(const nlohmann::json& object, const char* key) {
  // A missing key, a fraction, a string or an unsigned value above the int64 maximum all read as
  // 0, so one odd segment does not fail the whole transcript.
  auto found = object.find(key);
  if (found == object.end()) return 0;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(value) : 0;
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return 0;
}

// Stored times may be extreme: overlaps are computed in 128 bits so they never overflow.
__extension__ using Wide = __int128;

// min(a_end, b_end) - max(a_start, b_start).
Wide overlap(std::int64_t a_start, std::int64_t a_end, std::int64_t b_start, std::int64_t b_end) {
  return static_cast<Wide>(std::min(a_end, b_end)) - static_cast<Wide>(std::max(a_start, b_start));
}

// Casting a NaN or an out-of-range double to an integer is undefined, so NaN becomes 0 and values
// near the int64 limits are clamped first. 9.2e18 lies just below 2^63, about 9.223e18. For
// example, 1.5 s gives 1500.
std::int64_t round_ms(float seconds) {
  const double ms = std::round(static_cast<double>(seconds) * 1000.0);
  if (std::isnan(ms)) return 0;
  if (ms >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

}  // namespace

core::Turn to_stored_turn(const RawTurn& turn) { return {round_ms(turn.start), round_ms(turn.end), turn.speaker}; }

Result<Overlaid> overlay_turns_on_segments(std::string_view segments_json, const std::vector<core::Turn>& turns) {
  nlohmann::json segments;
  try {
    segments = nlohmann::json::parse(segments_json);
  } catch (const nlohmann::json::exception& error) {
    return fail(fmt::format("parse segments_json: {}", error.what()));
  }
  if (!segments.is_array()) return fail("parse segments_json: invalid type: expected a sequence");
  std::set<std::int32_t> placed;
  for (auto& segment : segments) {
    // Elements that are not objects stay in the array unchanged, so the positions of the others do
    // not shift.
    if (!segment.is_object()) continue;
    const std::int64_t start = integer_or_zero(segment, "startMs");
    const std::int64_t end = integer_or_zero(segment, "endMs");
    const core::Turn* best = nullptr;
    Wide best_overlap = 0;
    for (const auto& turn : turns) {
      const Wide o = overlap(turn.start_ms, turn.end_ms, start, end);
      // For a segment of 1000 to 3000 ms, a turn of 0 to 1800 overlaps by 800 and a turn of 1800
      // to 5000 by 1200, so the second wins. Turns that lie apart give a negative value and are
      // passed over. The strict comparison keeps the earlier turn on a tie.
      if (o > 0 && (best == nullptr || o > best_overlap)) {
        best = &turn;
        best_overlap = o;
      }
    }
    if (best == nullptr) continue;
    segment["speaker"] = best->speaker;
    // Only speakers written in this pass are counted; one left over on a segment without an
    // overlapping turn is not.
    placed.insert(best->speaker);
  }
  try {
    return Overlaid{segments.dump(), placed.size()};
  } catch (const nlohmann::json::exception& error) {
    return fail(fmt::format("segments to json: {}", error.what()));
  }
}

// Works in two passes: each name picks its best speaker, then each speaker picks its best name. If
// name A scores 0.70 with speaker 0 and 0.75 with speaker 1, and name B scores 0.60 with speaker
// 1, then speaker 1 gets A and speaker 0 gets nothing. A losing name is not offered to its second
// choice.
std::map<std::int32_t, SpeakerSuggestion> suggest_names(const std::map<std::int32_t, std::vector<float>>& voiceprints,
                                                        const std::vector<core::VoiceExemplar>& profiles) {
  struct Best {
    std::int32_t speaker;
    float score;
  };
  std::map<std::string, Best> best_per_name;  // names in byte order
  for (const auto& [speaker, voiceprint] : voiceprints) {
    for (const auto& exemplar : profiles) {
      const float score = cosine_similarity(voiceprint, exemplar.voiceprint);
      auto [it, inserted] = best_per_name.try_emplace(exemplar.name, Best{speaker, score});
      // A name with several exemplars keeps its highest single score, not an average. On a tie the
      // lower speaker number stays, as the map is walked in ascending order.
      if (!inserted && score > it->second.score) it->second = {speaker, score};
    }
  }
  std::map<std::int32_t, SpeakerSuggestion> suggestions;
  for (const auto& [name, best] : best_per_name) {
    // Written as a negated >= so that a NaN score is dropped too.
    if (!(best.score >= kSuggestionThreshold)) continue;
    auto [it, inserted] = suggestions.try_emplace(best.speaker, SpeakerSuggestion{name, best.score});
    if (!inserted && best.score > it->second.score) it->second = {name, best.score};
  }
  return suggestions;
}

std::map<std::int32_t, SpeakerSuggestion> match_voice_profiles(LazyEmbeddingExtractor& extractor,
                                                               std::span<const float> samples,
                                                               const std::vector<RawTurn>& turns,
                                                               const std::vector<core::VoiceExemplar>& profiles) {
  std::map<std::int32_t, std::vector<TimeRange>> ranges;
  for (const auto& turn : turns) ranges[turn.speaker].emplace_back(turn.start, turn.end);
  std::map<std::int32_t, std::vector<float>> voiceprints;
  for (const auto& [speaker, speaker_ranges] : ranges) {
    auto audio = gather_turn_audio(samples, speaker_ranges);
    // Speakers with too little gathered audio get no voiceprint and so no suggestion.
    if (audio.size() < kMinVoiceprintSamples) continue;
    auto voiceprint = extractor.compute_voiceprint(std::move(audio));
    if (!voiceprint) {
      // A failed embedding costs only this speaker its suggestion; the others are still matched.
      logging::log(logging::Area::Diarize, "cluster {} name-match embed failed: {}", speaker, voiceprint.error());
      continue;
    }
    voiceprints.emplace(speaker, std::move(*voiceprint));
  }
  return suggest_names(voiceprints, profiles);
}

Result<std::vector<TimeRange>> speaker_time_ranges(std::string_view segments_json, std::int64_t speaker) {
  nlohmann::json segments;
  try {
    segments = nlohmann::json::parse(segments_json);
  } catch (const nlohmann::json::exception& error) {
    return fail(fmt::format("parse segments_json: {}", error.what()));
  }
  if (!segments.is_array()) return fail("parse segments_json: invalid type: expected a sequence");
  std::vector<TimeRange> ranges;
  for (const auto& segment : segments) {
    if (!segment.is_object()) continue;
    auto who = segment.find("speaker");
    if (who == segment.end() || !who->is_number_integer()) continue;
    // The parser stores non-negative integers as unsigned. A negative speaker cast to unsigned
    // would wrap, making -1 equal to 18446744073709551615, so negative speakers are ruled out on
    // that branch.
    if (who->is_number_unsigned() ? who->get<std::uint64_t>() != static_cast<std::uint64_t>(speaker) || speaker < 0
                                  : who->get<std::int64_t>() != speaker) {
      continue;
    }
    const float start = static_cast<float>(integer_or_zero(segment, "startMs")) / 1000.0f;
    const float end = static_cast<float>(integer_or_zero(segment, "endMs")) / 1000.0f;
    // Empty or reversed ranges are dropped, including those where a missing endMs was read as 0.
    if (end > start) ranges.emplace_back(start, end);
  }
  return ranges;
}

}  // namespace quorvane::speakers
