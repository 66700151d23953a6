#include "core/search_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::core {
namespace {

TEST(FtsMatchExpression, QuotesEveryWordAndStarsLongerOnes) {
  struct Case {
    std::string query;
    std::string expression;
  };
  const std::vector<Case> cases = {
      {"Café  demo", "\"Café\"* \"demo\"*"},
      {"a", "\"a\""},
      {"ab", "\"ab\"*"},
      {"é", "\"é\""},                    // one character of two bytes: exact token
      {"say \"hi", "\"say\"* \"hi\"*"},  // a leading quote is trimmed away
      {"\"quoted phrase\"", "\"quoted\"* \"phrase\"*"},
      {"it\"s", "\"it\"\"s\"*"},  // an inner quote is doubled, the star stays
      {"\"\"x\"\"", "\"x\""},
      {"", ""},
      {"   \t\n ", ""},
      {"\"\" \"", ""},
      {"one\u3000two\u00a0three", "\"one\"* \"two\"* \"three\"*"},  // Unicode spaces split too
      {"OR NOT", "\"OR\"* \"NOT\"*"},                               // operators stay plain words
      {"col:umn*", "\"col:umn*\"*"},
  };
  for (const auto& c : cases) EXPECT_EQ(fts_match_expression(c.query), c.expression) << "query: " << c.query;
}

TEST(SearchText, SplitsOnUnicodeWhitespace) {
  EXPECT_EQ(split_unicode_whitespace("  Ab\u2003cd\u3000 e "), (std::vector<std::string_view>{"Ab", "cd", "e"}));
  EXPECT_TRUE(split_unicode_whitespace(" \u00a0\u2028").empty());
}

TEST(SearchText, TitleNormalisationAndSnippets) {
  EXPECT_EQ(normalise_for_title("  Weekly\t Sync  NOTES "), "weekly sync notes");
  EXPECT_EQ(normalise_for_title("weekly sync notes"), normalise_for_title("WEEKLY   SYNC\nNotes"));
  EXPECT_NE(normalise_for_title("\"weekly\""), normalise_for_title("weekly"));
  // Unicode case, not only ASCII.
  EXPECT_EQ(normalise_for_title("ÉCOLE  ΣΟΦΊΑ Журнал"), "école σοφία журнал");

  const std::string exact(160, 'x');
  EXPECT_EQ(snippet_from_text(exact), exact);
  EXPECT_EQ(snippet_from_text(exact + "y"), exact + "…");
  // Characters, not bytes: 160 two-byte letters fit, the 161st is cut.
  std::string wide;
  for (int i = 0; i < 161; ++i) wide += "é";
  EXPECT_EQ(snippet_from_text(wide), wide.substr(0, 320) + "…");
  EXPECT_EQ(snippet_from_text(""), "");
}

}  // namespace
}  // namespace quorvane::core
