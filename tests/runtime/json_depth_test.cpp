// The one nesting limit of JSON read from outside: in the plain reader, in the strict reader, and
// the scan both rely on.
#include <gtest/gtest.h>

#include <string>

#include "runtime/json_depth.hpp"
#include "runtime/strict_json.hpp"

namespace {

using quorvane::kJsonMaxDepth;

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// {"a":{"a":…{}…}} with `depth` objects.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 1; i < depth; ++i) text += "{\"a\":";
  text += "{}";
  text += std::string(depth - 1, '}');
  return text;
}

// [[[]],[[]],…]: many containers, none deeper than three.
std::string siblings(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += "[[]],";
  return text + "[]]";
}

TEST(JsonDepth, TheScanCountsContainersNotBracketsInStrings) {
  struct Case {
    const char* what;
    std::string text;
    bool within;
  };
  const Case cases[] = {
      {"arrays at the limit", nested(kJsonMaxDepth), true},
      {"arrays one past it", nested(kJsonMaxDepth + 1), false},
      {"objects at the limit", nested_objects(kJsonMaxDepth), true},
      {"objects one past it", nested_objects(kJsonMaxDepth + 1), false},
      {"brackets inside a string", "[\"" + std::string(5000, '[') + "\"]", true},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(5000, '{') + "\"]", true},
      {"siblings do not add up", siblings(1000), true},
      {"an unclosed run of brackets", std::string(70'000, '['), false},
  };
  for (const auto& c : cases) EXPECT_EQ(quorvane::json_depth_within(c.text), c.within) << c.what;
}

TEST(JsonDepth, BothReadersRefuseTooDeepAValueWithOneText) {
  const std::string too_deep = "{\"jsonrpc\":\"2.0\",\"id\":" + nested(70'000) + "}";
  const std::string deep_enough = "{\"id\":" + nested(kJsonMaxDepth - 1) + "}";

  auto plain = quorvane::parse_json(too_deep);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), "JSON nested deeper than 256 levels");
  EXPECT_TRUE(quorvane::parse_json(deep_enough).has_value());

  auto strict = quorvane::parse_strict(too_deep);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error(), "JSON nested deeper than 256 levels");
  EXPECT_TRUE(quorvane::parse_strict(deep_enough).has_value());
  EXPECT_FALSE(quorvane::strict_json::parse_noting_duplicates(nested_objects(kJsonMaxDepth + 1)).has_value());

  // A syntax error keeps the parser's own words.
  auto broken = quorvane::parse_json("{\"a\":");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
}

}  // namespace
