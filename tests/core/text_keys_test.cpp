#include <gtest/gtest.h>

#include <string>

#include "core/text_keys.hpp"

namespace quorvane::testing {
namespace {

TEST(AlnumLowerKey, KeepsLettersAndDigitsAndLowersOnlyAscii) {
  struct Case {
    std::string word;
    std::string key;
  } cases[] = {
      {"Hello,", "hello"},
      {"hello", "hello"},
      {"don't", "dont"},
      {"2024!", "2024"},
      {"\u00dcber", "\u00dcber"},          // only ASCII letters are lower-cased
      {"\u00fcber", "\u00fcber"},
      {"\u00bd", "\u00bd"},                // No category
      {"\u2167x", "\u2167x"},              // Roman numeral eight: Nl
      {"\u0663", "\u0663"},                // Arabic-Indic three: Nd
      {"e\u0301", "e"},                    // a combining accent is not Alphabetic
      {"caf\u00e9.", "caf\u00e9"},
      {"\u4e2d\u6587", "\u4e2d\u6587"},
      {"\u2026", "\u2026"},                // nothing kept: the text itself, lower-cased
      {"--", "--"},
      {"!!", "!!"},
      {"", ""},
      {"\u00a7\u00a7", "\u00a7\u00a7"},
      {"\u24b6!", "\u24b6"},             // circled A is Alphabetic: kept as it is
      {"\U0001F600?", "\U0001F600?"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::alnum_lower_key(c.word), c.key) << c.word;
}

}  // namespace
}  // namespace quorvane::testing
