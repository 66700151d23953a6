#include "transcribe/segments.hpp"

#include <nlohmann/json.hpp>

namespace quorvane::transcribe {

Result<std::string> segments_to_json(const std::vector<Seg>& segments) {
  // nlohmann's ordered_json keeps the members in insertion order and writes raw UTF-8 with
  // lower-case \u escapes for the other control characters.
  try {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& segment : segments) {
      nlohmann::ordered_json element;
      element["startMs"] = segment.start_ms;
      element["endMs"] = segment.end_ms;
      element["text"] = segment.text;
      array.push_back(std::move(element));
    }
    return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& error) {
    return fail(std::string("segments to json: ") + error.what());
  }
}

std::string join_segment_texts(const std::vector<Seg>& segments) {
  std::string text;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) text += ' ';
    text += segments[i].text;
  }
  return text;
}

}  // namespace quorvane::transcribe
