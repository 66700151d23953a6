#include "runtime/json_depth.hpp"

#include <fmt/format.h>

namespace quorvane {

std::string json_too_deep_text() { return fmt::format("JSON nested deeper than {} levels", kJsonMaxDepth); }

bool json_depth_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

Result<nlohmann::json> parse_json(std::string_view text) {
  if (!json_depth_within(text)) return fail(json_too_deep_text());
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    return fail(error.what());
  }
}

}  // namespace quorvane
