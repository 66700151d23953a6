#pragma once
// The key under which two caption words count as the same word whatever their ASCII letter case
// and punctuation. Only compared, never shown or stored.
#include <string>
#include <string_view>

namespace quorvane::core {

// Keeps ASCII letters and digits (letters lower-cased) and, above U+007F, characters that are
// Alphabetic or in a Number category (Nd, Nl, No), unchanged. When nothing is kept the key is
// the whole text with the Unicode lower-case mapping. Never fails.
std::string alnum_lower_key(std::string_view text);

}  // namespace quorvane::core
