#pragma once
// Small text and random helpers of the cloud set-up: URL-safe Base64, secure random bytes,
// form encoding, query decoding, cuts that never split a UTF-8 character, and a comparison
// whose time does not depend on where two secrets differ.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::cloud {

// RFC 4648 URL-safe alphabet ("-" and "_"), no padding.
std::string base64url(std::string_view bytes);
// Bytes from the operating system's secure source (OpenSSL RAND_bytes); aborts if it fails,
// since nothing sound can be made without it.
std::string secure_random_bytes(std::size_t count);

// application/x-www-form-urlencoded: space as "+", every byte but A-Z a-z 0-9 "-" "." "_" "*"
// percent-encoded.
std::string form_encode(std::string_view text);
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs);
// "+" as space, %XX decoded (a malformed escape stays as it is), invalid UTF-8 replaced.
std::string form_decode(std::string_view text);

// At most `limit` bytes of the text, moved back so that no UTF-8 character is split.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit);
// The first `count` characters (UTF-8 code points; a stray byte counts as one).
std::string_view first_chars(std::string_view text, std::size_t count);

// Equal texts, compared in time that depends only on their lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

// The text without any trailing "/".
std::string_view without_trailing_slashes(std::string_view text);

}  // namespace quorvane::cloud
