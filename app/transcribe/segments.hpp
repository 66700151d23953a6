#pragma once
// Timed transcript segments and their stored JSON form.
//
// Times are absolute milliseconds in the item's audio. Stored form: a compact array of objects
// with exactly "startMs", "endMs" and "text", in that order; readers must also accept a
// "speaker" member, which speaker detection adds later.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace quorvane::transcribe {

struct Seg {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  std::optional<std::int64_t> speaker;  // never written here

  bool operator==(const Seg&) const = default;
};

// "[{"startMs":0,"endMs":1200,"text":"Hello"},...]"; "segments to json: {}" on failure.
Result<std::string> segments_to_json(const std::vector<Seg>& segments);

// The transcript text: the segment texts joined by one space.
std::string join_segment_texts(const std::vector<Seg>& segments);

}  // namespace quorvane::transcribe
