#pragma once
// The per-launch invoke key: 16 random bytes in Z85, 20 characters, held only in memory.
#include <array>
#include <string_view>
#include <cstdint>
#include <string>

namespace quorvane::shell {

// Z85 of a byte string whose length is a multiple of four (big-endian words, 5 digits each).
std::string z85_encode(const uint8_t* data, size_t size);

// Draws 16 bytes from the operating system's entropy source; aborts the process if it fails,
// since the shell cannot run without a secret key.
std::string make_invoke_key();

// Compares two keys without an early exit on the first differing byte.
bool invoke_key_matches(const std::string& expected, const std::string& given);

// The same for a key that arrived in an HTTP header. The HTTP server percent-decodes header
// values ("%AE" becomes one byte, "%u00e9" a UTF-8 character), and the key's alphabet holds '%',
// so the key matches both as sent and as the server decoded it.
bool invoke_key_header_matches(const std::string& expected, const std::string& header_value);

}  // namespace quorvane::shell
