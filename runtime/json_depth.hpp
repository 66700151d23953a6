#pragma once
// The one nesting limit for JSON that comes from outside the process (HTTP bodies, pages, child
// programs' output, cloud replies, files other programs write). Real messages nest a handful of
// levels; a body of thousands of '[' would otherwise exhaust the stack in code that walks the
// tree recursively (copies, dumps, comparisons).
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace quorvane {

inline constexpr std::size_t kJsonMaxDepth = 256;

// The text every reader fails with when a value nests deeper than kJsonMaxDepth.
std::string json_too_deep_text();

// True when no array or object in `text` sits more than `limit` levels deep. Brackets inside
// strings do not count; text that is not JSON at all passes (the parser will refuse it).
bool json_depth_within(std::string_view text, std::size_t limit = kJsonMaxDepth);

// nlohmann's ordinary reading (a repeated key keeps its last value) behind the depth limit. A
// syntax error carries the parser's own message.
Result<nlohmann::json> parse_json(std::string_view text);

}  // namespace quorvane
