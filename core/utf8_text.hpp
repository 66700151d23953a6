#pragma once
// UTF-8 helpers for byte-capped texts: character lengths and Unicode white space.
#include <cstddef>
#include <string_view>

namespace quorvane::core {

// Byte length of the character starting at text[pos] (1 for a stray or truncated byte, so a
// walk never stalls or splits a valid character).
std::size_t utf8_char_length(std::string_view text, std::size_t pos);

// Removes Unicode white space (the White_Space property) at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace quorvane::core
