/*
 * Writes a Core Audio file in one forward pass: create lays down a fixed 68-byte header, write
 * appends samples and counts frames, and close goes back to fill in the one field that depends on
 * the length. Header numbers are big-endian, while samples go out as they lie in memory. The
 * destructor also closes but drops the result, so a caller who must know whether the size was
 * patched has to call close itself.
 */
#include "capture/caf_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "runtime/os_error.hpp"

namespace quorvane::capture {

namespace {

static_assert(std::endian::native == std::endian::little, "samples are written in the machine's order");

constexpr std::uint32_t kLinearPcmIsFloat = 1;
constexpr std::uint32_t kLinearPcmIsLittleEndian = 2;
// 'caff' + version + flags, 'desc' header + its 32 bytes, 'data' header + the edit count.
constexpr std::size_t kHeaderSize = 8 + 12 + 32 + 12 + 4;
// 56: the 8-byte file header, the 44 bytes of the 'desc' chunk and the 4-byte 'data' tag. It has
// to change together with the header that create writes.
constexpr off_t kDataSizeOffset = 8 + 12 + 32 + 4;

// Reverses the value's bytes, which gives big-endian order because the machine is asserted to be
// little-endian, and moves `at` past them. A 16-bit 1 lies in memory as 01 00 and is written as 00
// 01.
template <class T>
void put_be(unsigned char*& at, T value) {
  const auto bits = std::bit_cast<std::array<unsigned char, sizeof(T)>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) *at++ = bits[sizeof(T) - 1 - i];
}

void put_tag(unsigned char*& at, const char (&tag)[5]) {
  std::memcpy(at, tag, 4);
  at += 4;
}

// A negative `at` appends at the file's current position; otherwise the bytes go to that offset
// and the position stays put. It loops because one call may write fewer bytes than asked, and a
// call interrupted by a signal is tried again.
Status write_all(int fd, const void* data, std::size_t size, off_t at = -1) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = at < 0 ? ::write(fd, bytes, size) : ::pwrite(fd, bytes, size, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
    if (at >= 0) at += n;
  }
  return {};
}

}  // namespace

Result<CafWriter> CafWriter::create(const std::filesystem::path& path, double sample_rate, std::uint32_t channels) {
  // Written as a negation so that NaN is refused too; `sample_rate <= 0` would let it through.
  if (channels == 0 || !(sample_rate > 0)) return fail("invalid audio format");
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.open()) return fail(os_error_text(errno));

  // The puts below do not check bounds, so their sizes must add up to kHeaderSize: 8 + 12 + 32 +
  // 12 + 4 = 68.
  std::array<unsigned char, kHeaderSize> header{};
  unsigned char* at = header.data();
  put_tag(at, "caff");
  put_be<std::uint16_t>(at, 1);  // version
  put_be<std::uint16_t>(at, 0);  // flags
  put_tag(at, "desc");
  put_be<std::int64_t>(at, 32);
  put_be<double>(at, sample_rate);
  put_tag(at, "lpcm");
  put_be<std::uint32_t>(at, kLinearPcmIsFloat | kLinearPcmIsLittleEndian);
  put_be<std::uint32_t>(at, 4 * channels);  // bytes per packet
  put_be<std::uint32_t>(at, 1);             // frames per packet
  put_be<std::uint32_t>(at, channels);
  put_be<std::uint32_t>(at, 32);  // bits per channel
  put_tag(at, "data");
  put_be<std::int64_t>(at, -1);  // unknown until close
  put_be<std::uint32_t>(at, 0);  // edit count
  if (auto written = write_all(fd.get(), header.data(), header.size()); !written) return fail(written.error());
  return CafWriter(std::move(fd), channels);
}

CafWriter::~CafWriter() { (void)close(); }

Status CafWriter::write(std::span<const float> samples) {
  if (!fd_.open()) return fail("file is closed");
  if (samples.size() % channels_ != 0) return fail("partial audio frame");
  if (auto written = write_all(fd_.get(), samples.data(), samples.size_bytes()); !written) return written;
  // Counted after the whole write has succeeded, as close works out the data size from this
  // number.
  frames_ += samples.size() / channels_;
  return {};
}

Status CafWriter::close() {
  if (!fd_.open()) return {};
  std::array<unsigned char, 8> size{};
  unsigned char* at = size.data();
  // The chunk's size includes the 4-byte edit count: 48000 mono frames give 4 + 48000 * 4 * 1 =
  // 192004.
  put_be<std::int64_t>(at, static_cast<std::int64_t>(4 + frames_ * 4 * channels_));
  Status patched = write_all(fd_.get(), size.data(), size.size(), kDataSizeOffset);
  // The descriptor is closed even when the patch failed, and the patch's error is the one
  // reported. release() gives up ownership first, so it is not closed twice and a later close()
  // returns at once.
  const int closed = ::close(fd_.release());
  if (!patched) return patched;
  if (closed != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace quorvane::capture
