#include "capture/kept_mappings.hpp"

#include <gst/allocators/gstfdmemory.h>
#include <gst/video/video.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>

namespace quorvane::capture {

namespace {

// A pool holds a handful of buffers (nine from one portal, used in turn). A mapping not used
// for this many frames is of memory the stream no longer has (it changed its buffers), and goes
// with what it holds alive.
constexpr std::uint64_t kIdleUses = 64;
// And never more than this many, whatever the stream does.
constexpr std::size_t kMostKept = 32;

}  // namespace

KeptMappings::~KeptMappings() {
  for (const Mapping& m : kept_) ::munmap(const_cast<std::byte*>(m.base), m.length);
}

const std::byte* KeptMappings::mapped(int fd, std::size_t length) {
  struct stat file {};
  if (::fstat(fd, &file) != 0 || file.st_size < 0 || static_cast<std::size_t>(file.st_size) < length) return nullptr;
  ++uses_;
  std::erase_if(kept_, [&](const Mapping& m) {
    const bool idle = uses_ - m.last_used > kIdleUses;
    if (idle) ::munmap(const_cast<std::byte*>(m.base), m.length);
    return idle;
  });
  auto same = std::ranges::find_if(kept_, [&](const Mapping& m) {
    return m.device == file.st_dev && m.inode == file.st_ino;
  });
  if (same != kept_.end() && same->length >= length) {
    same->last_used = uses_;
    return same->base;
  }
  // The file grew (a new size for the same memory) or is new: mapped afresh, the old one goes.
  if (same != kept_.end()) {
    ::munmap(const_cast<std::byte*>(same->base), same->length);
    kept_.erase(same);
  }
  void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return nullptr;
  if (kept_.size() >= kMostKept) {
    auto oldest = std::ranges::min_element(kept_, {}, &Mapping::last_used);
    ::munmap(const_cast<std::byte*>(oldest->base), oldest->length);
    kept_.erase(oldest);
  }
  kept_.push_back({file.st_dev, file.st_ino, static_cast<const std::byte*>(base), length, uses_});
  return kept_.back().base;
}

GstBuffer* KeptMappings::readable(GstBuffer* buffer) {
  if (gst_buffer_n_memory(buffer) != 1) return nullptr;
  GstMemory* memory = gst_buffer_peek_memory(buffer, 0);
  if (!gst_memory_is_type(memory, GST_ALLOCATOR_FD)) return nullptr;
  const int fd = gst_fd_memory_get_fd(memory);
  if (fd < 0) return nullptr;
  // The fd allocator maps the whole of `maxsize` from the file's start; the bytes are at `offset`.
  gsize offset = 0, maxsize = 0;
  const gsize size = gst_memory_get_sizes(memory, &offset, &maxsize);
  const std::byte* base = mapped(fd, maxsize);
  if (!base) return nullptr;
  GstBuffer* view = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<std::byte*>(base + offset), size,
                                                0, size, nullptr, nullptr);
  if (const GstVideoMeta* meta = gst_buffer_get_video_meta(buffer)) {
    gsize offsets[GST_VIDEO_MAX_PLANES];
    gint strides[GST_VIDEO_MAX_PLANES];
    std::copy(std::begin(meta->offset), std::end(meta->offset), offsets);
    std::copy(std::begin(meta->stride), std::end(meta->stride), strides);
    gst_buffer_add_video_meta_full(view, meta->flags, meta->format, meta->width, meta->height, meta->n_planes, offsets,
                                   strides);
  }
  return view;
}

}  // namespace quorvane::capture
