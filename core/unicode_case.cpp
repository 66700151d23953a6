#include "core/unicode_case.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

#include "runtime/text.hpp"

namespace quorvane::core {

namespace detail {

Utf8Char next_char(std::string_view text, std::size_t& pos) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<std::int32_t>(text.size());
  auto index = static_cast<std::int32_t>(pos);
  std::int32_t start = index;
  UChar32 c = 0;
  U8_NEXT(bytes, index, length, c);
  pos = static_cast<std::size_t>(index);
  return {c < 0 ? -1 : c, text.substr(static_cast<std::size_t>(start), pos - static_cast<std::size_t>(start))};
}

}  // namespace detail

std::string unicode_lower(std::string_view text) {
  if (text.empty()) return {};
  // ASCII text lowers to A-Z mapped to a-z and nothing else, without opening a case map (a
  // search lowers every candidate's title).
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                            &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(text.size() * 3 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t written = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(written) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return std::string(text);
}

bool is_unicode_white_space(std::int32_t code_point) {
  return code_point >= 0 && u_hasBinaryProperty(code_point, UCHAR_WHITE_SPACE) != 0;
}

bool is_unicode_alphabetic(std::int32_t code_point) {
  return code_point >= 0 && u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC) != 0;
}

bool is_unicode_numeric(std::int32_t code_point) {
  if (code_point < 0) return false;
  const auto type = u_charType(code_point);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_unicode_alphanumeric(std::int32_t code_point) {
  if (code_point >= 0 && code_point < 0x80) {
    const auto c = static_cast<char>(code_point);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return is_unicode_alphabetic(code_point) || is_unicode_numeric(code_point);
}

std::string lossy_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  for_each_char(text, [&](const Utf8Char& c) { out += c.code_point < 0 ? std::string_view("\xEF\xBF\xBD") : c.bytes; });
  return out;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const Utf8Char c = detail::next_char(text, pos);
    if (is_unicode_white_space(c.code_point)) continue;
    if (begin == text.size()) begin = at;
    end = pos;
  }
  return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

}  // namespace quorvane::core
