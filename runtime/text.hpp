#pragma once
// Byte-level text helpers shared by every layer: ASCII white space and case, and strict UTF-8.
#include <string>
#include <string_view>

namespace quorvane {

// Removes ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trim_ascii(std::string_view text);

// Lower-cases A-Z only; every other byte stays as it is.
std::string ascii_lower(std::string_view text);

// Equal when the texts differ only in the case of A-Z.
bool equals_ascii_ci(std::string_view a, std::string_view b);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut short.
bool is_valid_utf8(std::string_view text);

// The shortest decimal that reads back as the same double, never with an exponent and without a
// forced fraction part: 1 -> "1", 0.25 -> "0.25", 1e-5 -> "0.00001"; "inf", "-inf", "nan".
std::string plain_decimal(double value);

}  // namespace quorvane
