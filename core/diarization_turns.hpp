#pragma once
// The stored speaker turns of an item's latest diarization: one row per item, replaced in place,
// never synchronised. A re-transcription lays them over its new segments without a new run.
//
// turns_json is a compact array of {"start_ms","end_ms","speaker"} objects (integers, that key
// order), in the run's order. Reading back also accepts [start_ms, end_ms, speaker] arrays.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/store.hpp"
#include "runtime/result.hpp"

namespace quorvane::core {

struct Turn {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int32_t speaker = 0;
  bool operator==(const Turn&) const = default;
};

std::string turns_json(const std::vector<Turn>& turns);

// The stored text as turns; the error is the parser's description.
Result<std::vector<Turn>> parse_turns(std::string_view text);

// Validates the text ("not JSON: {}", "not a JSON array", "empty array — nothing to overlay",
// "element is not an object", "turn {} missing or not an integer", all as InvalidDiarization)
// and upserts the item's row, keeping its created_at. A refused text changes nothing.
CoreStatus save_diarization_turns(Store& store, std::string_view media_id, std::string_view turns_json);

}  // namespace quorvane::core
