#include "core/text_keys.hpp"

#include <unicode/uchar.h>

#include "core/unicode_case.hpp"

namespace quorvane::core {

namespace {

bool kept_above_ascii(std::int32_t c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

}  // namespace

std::string alnum_lower_key(std::string_view text) {
  std::string key;
  for_each_char(text, [&](const Utf8Char& ch) {
    std::int32_t c = ch.code_point;
    if (c < 0) return;
    if (c >= 'A' && c <= 'Z') {
      key.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      key.push_back(static_cast<char>(c));
    } else if (c > 0x7F && kept_above_ascii(c)) {
      key.append(ch.bytes);
    }
  });
  if (!key.empty()) return key;
  return unicode_lower(text);
}

}  // namespace quorvane::core
