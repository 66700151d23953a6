#pragma once
// SHA-256 and HMAC-SHA256 over bytes in memory (OpenSSL), lower-case hex and standard Base64.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// SHA-256 fed piece by piece, for bytes that never sit in memory whole (files, downloads).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  void update(std::string_view bytes);
  // The digest of everything fed so far; the stream then starts over.
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Two lower-case hex digits per byte.
std::string lower_hex(std::string_view bytes);
std::string lower_hex(const Sha256Digest& digest);

inline std::string sha256_hex(std::string_view bytes) { return lower_hex(sha256(bytes)); }

// Standard Base64 with padding, no line breaks (data: URLs).
std::string base64(std::string_view bytes);

// The digest's bytes as a string, to feed one HMAC into the next as its key.
inline std::string_view digest_bytes(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace quorvane
