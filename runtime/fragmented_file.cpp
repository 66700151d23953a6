#include "runtime/fragmented_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "runtime/os_error.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane {

namespace {

std::uint64_t big_endian(const unsigned char* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes[i];
  return value;
}

bool read_at(int fd, unsigned char* out, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<FragmentLayout> read_fragment_layout(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.open()) return std::nullopt;
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return std::nullopt;
  FragmentLayout layout;
  layout.file_size = static_cast<std::uint64_t>(end);
  std::uint64_t at = 0;
  bool fragment_open = false;  // a moof seen, its mdat not yet
  while (at + 8 <= layout.file_size) {
    std::array<unsigned char, 16> header{};
    if (!read_at(fd.get(), header.data(), 8, at)) return std::nullopt;
    const std::string_view type(reinterpret_cast<const char*>(header.data()) + 4, 4);
    std::uint64_t size = big_endian(header.data(), 4);
    std::uint64_t header_size = 8;
    if (size == 1) {
      if (at + 16 > layout.file_size || !read_at(fd.get(), header.data() + 8, 8, at + 8)) break;
      size = big_endian(header.data() + 8, 8);
      header_size = 16;
    } else if (size == 0) {
      size = layout.file_size - at;  // "to the end of the file": only a writer that never finished
      if (type == "mdat") break;     // leaves an mdat like this, and its end is unknown
    }
    if (size < header_size || size > layout.file_size - at) break;  // cut short, or not a box
    const std::uint64_t box_end = at + size;
    if (type == "moof") {
      fragment_open = true;
    } else if (type == "mdat") {
      if (size > header_size) layout.holds_media = true;
      if (fragment_open) ++layout.fragments;
      fragment_open = false;
      layout.complete_end = box_end;
    } else if (!fragment_open) {
      layout.complete_end = box_end;
    }
    at = box_end;
  }
  return layout;
}

Result<bool> cut_to_complete_fragments(const std::filesystem::path& path) {
  auto layout = read_fragment_layout(path);
  if (!layout) return fail("could not read " + path.string());
  if (layout->complete_end >= layout->file_size || layout->complete_end == 0) return false;
  if (::truncate(path.c_str(), static_cast<off_t>(layout->complete_end)) != 0) return fail(os_error_text(errno));
  return true;
}

}  // namespace quorvane
