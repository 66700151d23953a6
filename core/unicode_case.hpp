#pragma once
// Unicode character walking and case mapping for names and word keys (ICU underneath).
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::core {

// The text with the full Unicode lower-case mapping (root locale: "İ" becomes "i̇", a final
// sigma becomes "ς"). Ill-formed bytes are passed through.
std::string unicode_lower(std::string_view text);

// One character of a UTF-8 text: its scalar value (-1 for an ill-formed byte, which then stands
// alone) and its bytes.
struct Utf8Char {
  std::int32_t code_point;
  std::string_view bytes;
};

// Calls fn(Utf8Char) for each character in order.
template <class Fn>
void for_each_char(std::string_view text, Fn&& fn);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// The White_Space property.
bool is_unicode_white_space(std::int32_t code_point);

// The Alphabetic property, and the numeric property (general categories Nd, Nl and No).
bool is_unicode_alphabetic(std::int32_t code_point);
bool is_unicode_numeric(std::int32_t code_point);
// ASCII letters and digits, or any other character that is alphabetic or numeric.
bool is_unicode_alphanumeric(std::int32_t code_point);

// The text without Unicode white space at either end.
std::string_view trim_unicode_white_space(std::string_view text);

namespace detail {
Utf8Char next_char(std::string_view text, std::size_t& pos);
}

template <class Fn>
void for_each_char(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) fn(detail::next_char(text, pos));
}

}  // namespace quorvane::core
