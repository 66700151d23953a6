#include "core/search_text.hpp"
#include "core/unicode_case.hpp"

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

// ASCII text is lowered without the case map; it must come out as the case map lowers it
// (a leading "É" sends the same text through the case map).
// The exact-title check without building the title's form says what comparing the forms says.
TEST(SearchText, TitleCheckAgreesWithTheNormalisedForms) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
  const std::vector<std::string> texts = {"Weekly Sync",   "  weekly\t SYNC ", "weekly  sync x", "weekly",
                                          "WEEKLY SYNC\n", "weekly\vsync",     std::string("weekly\0sync", 12),
                                          "",              "   ",              "\"weekly\" sync", "École sync",
                                          "école SYNC",    every_ascii,        "Z[a`",           "weeklysync"};
  for (const auto& query : texts) {
    const std::string key = normalise_for_title(query);
    for (const auto& title : texts) {
      EXPECT_EQ(core::normalises_to(title, key), normalise_for_title(title) == key)
          << "title '" << title << "', query '" << query << "'";
    }
  }
}

TEST(SearchText, AsciiLowersAsTheCaseMapLowersIt) {
  std::string ascii;
  for (int c = 1; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
  const std::string mapped = core::unicode_lower("\xC3\x89" + ascii);
  ASSERT_EQ(mapped.substr(0, 2), "\xC3\xA9");
  EXPECT_EQ(core::unicode_lower(ascii), mapped.substr(2));
  EXPECT_EQ(core::unicode_lower("Budget REVIEW 2024"), "budget review 2024");
}

TEST(SearchText, QueriesAreBoundedAtAWordBoundary) {
  const std::string many_words = [] {
    std::string text;
    for (int i = 0; i < 70; ++i) text += "w" + std::to_string(i) + " ";
    return text;
  }();
  const std::string first_64 = many_words.substr(0, many_words.find(" w64"));
  const std::string long_words = [] {  // 2-byte characters, words of 100 bytes
    std::string word;
    for (int i = 0; i < 50; ++i) word += "\u00e9";
    std::string text;
    for (int i = 0; i < 12; ++i) text += word + " ";
    return text;
  }();
  const std::string giant_word(3000, 'x');
  struct Case {
    std::string query;
    std::string bounded;
  };
  const std::vector<Case> cases = {
      {"roadmap review", "roadmap review"},
      {"  roadmap  ", "  roadmap"},
      {"", ""},
      {many_words, first_64},
      {long_words, long_words.substr(0, 10 * 101 - 1)},  // the eleventh word would end past 1024 bytes
      {giant_word, giant_word.substr(0, kMaxSearchQueryBytes)},
      {"\u00e9" + std::string(1022, 'x') + "\u00e9", "\u00e9" + std::string(1022, 'x')},  // never half a character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 40));
    EXPECT_EQ(bounded_search_query(c.query), c.bounded);
  }
}

}  // namespace
}  // namespace quorvane::core
