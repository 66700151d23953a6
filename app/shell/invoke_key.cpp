#include "shell/invoke_key.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace quorvane::shell {
namespace {
constexpr char kZ85[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

std::string z85_encode(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve(size / 4 * 5);
  for (size_t i = 0; i + 4 <= size; i += 4) {
    uint32_t word = (uint32_t{data[i]} << 24) | (uint32_t{data[i + 1]} << 16) |
                    (uint32_t{data[i + 2]} << 8) | uint32_t{data[i + 3]};
    char digits[5];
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
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  }
  return diff == 0;
}

}  // namespace quorvane::shell
