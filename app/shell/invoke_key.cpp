/*
 * Makes a random key as printable text and checks a key received in a header against it. Sixteen
 * random bytes become twenty Z85 characters, and the check accepts the key either as written or as
 * it looks after percent-decoding. The alphabet contains '%', so a key can by chance hold
 * something that reads as an escape.
 */
#include "shell/invoke_key.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace quorvane::shell {
namespace {
constexpr char kZ85[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

// Each four bytes, read big-endian, become five base-85 digits. The size should be a multiple of
// four, as leftover bytes are not encoded.
std::string z85_encode(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve(size / 4 * 5);
  for (size_t i = 0; i + 4 <= size; i += 4) {
    uint32_t word = (uint32_t{data[i]} << 24) | (uint32_t{data[i + 1]} << 16) |
                    (uint32_t{data[i + 2]} << 8) | uint32_t{data[i + 3]};
    char digits[5];
    // Filled from the last digit back, since the remainder gives the lowest one: the word 85
    // becomes "00010".
    for (int d = 4; d >= 0; --d) {
      digits[d] = kZ85[word % 85];
      word /= 85;
    }
    out.append(digits, 5);
  }
  return out;
}

std::string make_invoke_key() {
  std::array<uint8_t, 16> bytes{};
  // Without randomness the key would be all zero bytes and so predictable; the process ends
  // instead.
  if (getentropy(bytes.data(), bytes.size()) != 0) {
    std::perror("quorvane: entropy source failed");
    std::abort();
  }
  return z85_encode(bytes.data(), bytes.size());
}

bool invoke_key_matches(const std::string& expected, const std::string& given) {
  if (expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Differences are gathered without an early exit, so the time taken does not tell how many
    // leading characters were right. Only a wrong length returns early.
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  }
  return diff == 0;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_run(std::string_view text, size_t from, size_t count) {
  // The bounds test lets callers ask about an escape cut off at the end of the text.
  if (from + count > text.size()) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (hex_value(text[i]) < 0) return false;
  }
  return true;
}

// Three bytes are enough, as the code comes from four hex digits and is at most 0xFFFF.
void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Percent-decoding as the HTTP server applies it to header values.
std::string header_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Handles "%u" with four digits and "%" with two: "%41" becomes "A". A '%' that starts neither
    // is kept as it is.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 'u' && hex_run(text, i + 2, 4)) {
      unsigned code = 0;
      for (size_t k = i + 2; k < i + 6; ++k) code = code * 16 + static_cast<unsigned>(hex_value(text[k]));
      append_utf8(out, code);
      // The loop's own step adds the sixth character of the escape.
      i += 5;
    } else if (text[i] == '%' && hex_run(text, i + 1, 2)) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

bool invoke_key_header_matches(const std::string& expected, const std::string& header_value) {
  // Both comparisons always run, so timing says nothing about which one matched.
  bool as_sent = invoke_key_matches(expected, header_value);
  // The expected key is decoded, not the header: if the server already decoded the value, decoding
  // it again could change it once more.
  bool as_decoded = invoke_key_matches(header_decoded(expected), header_value);
  return as_sent || as_decoded;
}

}  // namespace quorvane::shell
