/*
 * Answers two questions about files on disk with plain C and POSIX calls. The box walk reads only
 * headers, seeking from one to the next, so its cost follows the number of top-level boxes and not
 * the file's length. The space query is a single statvfs call and shares nothing with the walk
 * except the path check.
 */
#include "runtime/media_file_checks.hpp"

#include <sys/statvfs.h>

#include <array>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

namespace quorvane {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

enum class Read { Full, Eof, Error };

// A short count without a stream error is Eof even when some bytes arrived, so a header cut off
// after 3 of its 8 bytes counts as the end of the file.
Read read_exact(std::FILE* file, unsigned char* out, std::size_t size) {
  const std::size_t got = std::fread(out, 1, size, file);
  if (got == size) return Read::Full;
  return std::ferror(file) ? Read::Error : Read::Eof;
}

std::uint64_t big_endian(const unsigned char* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

MoovCheck has_moov_atom(const std::filesystem::path& path) {
  // c_str() would end at an embedded NUL and name a different file.
  if (path.native().find('\0') != std::string::npos) return MoovCheck::Unknown;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return MoovCheck::Unknown;
  for (;;) {
    std::array<unsigned char, 8> header{};
    switch (read_exact(file.get(), header.data(), header.size())) {
      case Read::Eof: return MoovCheck::No;
      case Read::Error: return MoovCheck::Unknown;
      case Read::Full: break;
    }
    if (header[4] == 'm' && header[5] == 'o' && header[6] == 'o' && header[7] == 'v') return MoovCheck::Yes;
    std::uint64_t size = big_endian(header.data(), 4);
    std::uint64_t consumed = 8;
    if (size == 1) {
      std::array<unsigned char, 8> large{};
      switch (read_exact(file.get(), large.data(), large.size())) {
        case Read::Eof: return MoovCheck::No;
        case Read::Error: return MoovCheck::Unknown;
        case Read::Full: break;
      }
      size = big_endian(large.data(), 8);
      consumed = 16;
      // Nothing lies between this header and the next box; for a size below 16 the subtraction
      // further down would wrap.
      if (size <= 16) continue;
    } else if (size == 0 || size < 8) {
      return MoovCheck::No;
    } else if (size == 8) {
      continue;
    }
    // The size includes the header: a box of 32 bytes with an 8-byte header leaves 24 to skip.
    const std::uint64_t skip = size - consumed;
    if (skip > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return MoovCheck::No;
    // Seeking past the end of a regular file succeeds; the next header read then meets the end and
    // the answer is No.
    if (::fseeko(file.get(), static_cast<off_t>(skip), SEEK_CUR) != 0) return MoovCheck::Unknown;
  }
}

std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // f_bavail counts units of f_frsize; both are widened first so that the product is computed in
  // 64 bits.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

}  // namespace quorvane
