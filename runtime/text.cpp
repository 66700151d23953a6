/*
 * ASCII trimming and case folding, a strict UTF-8 check and exponent-free number formatting, all
 * stateless and independent of the locale.
 */
#include "runtime/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace quorvane {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The result is a view into the caller's buffer, so it must not outlive it; all-space input gives
// an empty view.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower(c);
  return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    std::size_t extra = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
      ++p;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      // After E0, a second byte below A0 would be an overlong form of a code point under U+0800;
      // after ED, one above 9F would be a surrogate (ED A0 80 is U+D800).
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      // Likewise F0 needs 90 or more to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      // Stray continuation bytes, C0 and C1 (always overlong) and F5 upwards end here.
      return false;
    }
    // Checked before p[1] is read: E2 82 at the end has 2 bytes left, 2 <= 2, so it is rejected.
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if (p[k] < 0x80 || p[k] > 0xBF) return false;
    }
    p += extra + 1;
  }
  return true;
}

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The longest fixed form of a double is about 330 characters (5e-324).
  std::array<char, 400> buffer{};
  // Without a precision, to_chars writes the fewest digits that read back as the same double: 0.1
  // gives "0.1", 1e21 a 1 and 21 zeros.
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (error != std::errc{}) return "nan";
  return std::string(buffer.data(), end);
}

}  // namespace quorvane
