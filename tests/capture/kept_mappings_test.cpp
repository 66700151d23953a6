// The mappings kept for a screen-cast stream's shared-memory buffers: each buffer of the pool is
// mapped once however often it comes round, what it shows is what its memory holds now, memory
// the stream stopped using is let go, and anything that cannot be kept is left to the caller.
#include <gtest/gtest.h>

#include <gst/allocators/gstfdmemory.h>
#include <gst/video/video.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/kept_mappings.hpp"

namespace quorvane::capture {
namespace {

constexpr gsize kSize = 64 * 1024;

// One buffer of a pool: a memfd of kSize bytes, each filled with `fill`, in fd-allocator memory.
struct PoolBuffer {
  int fd = -1;
  GstBuffer* buffer = nullptr;
  PoolBuffer(GstAllocator* allocator, char fill) {
    fd = ::memfd_create("kept-mappings-test", MFD_CLOEXEC);
    const std::string bytes(kSize, fill);
    if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return;
    buffer = gst_buffer_new();
    gst_buffer_append_memory(buffer, gst_fd_allocator_alloc(allocator, ::dup(fd), kSize, GST_FD_MEMORY_FLAG_NONE));
  }
  ~PoolBuffer() {
    if (buffer) gst_buffer_unref(buffer);
    if (fd >= 0) ::close(fd);
  }
  PoolBuffer(const PoolBuffer&) = delete;
  PoolBuffer& operator=(const PoolBuffer&) = delete;
};

// Where the view's bytes are, and its first byte.
struct Seen {
  const void* where = nullptr;
  char first = 0;
};
std::optional<Seen> look(KeptMappings& kept, GstBuffer* buffer) {
  GstBuffer* view = kept.readable(buffer);
  if (!view) return std::nullopt;
  GstMapInfo map;
  std::optional<Seen> seen;
  if (gst_buffer_map(view, &map, GST_MAP_READ)) {
    seen = Seen{map.data, static_cast<char>(map.data[0])};
    gst_buffer_unmap(view, &map);
  }
  gst_buffer_unref(view);
  return seen;
}

class KeptMappingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    allocator_ = gst_fd_allocator_new();
  }
  void TearDown() override { gst_object_unref(allocator_); }
  GstAllocator* allocator_ = nullptr;
};

TEST_F(KeptMappingsTest, APoolUsedInTurnIsMappedOnceAndShowsWhatItsMemoryHoldsNow) {
  // Nine buffers used in turn, as one portal's pool comes round.
  std::vector<std::unique_ptr<PoolBuffer>> pool;
  for (int i = 0; i < 9; ++i) pool.push_back(std::make_unique<PoolBuffer>(allocator_, static_cast<char>('a' + i)));
  KeptMappings kept;
  std::vector<const void*> first_places;
  for (int round = 0; round < 4; ++round) {
    for (std::size_t i = 0; i < pool.size(); ++i) {
      ASSERT_NE(pool[i]->buffer, nullptr);
      // The producer writes the next frame into the memory between uses.
      const char fill = static_cast<char>('a' + (i + static_cast<std::size_t>(round)) % 26);
      ASSERT_EQ(::pwrite(pool[i]->fd, &fill, 1, 0), 1);
      auto seen = look(kept, pool[i]->buffer);
      ASSERT_TRUE(seen) << "buffer " << i;
      EXPECT_EQ(seen->first, fill) << "buffer " << i << " round " << round << ": the memory's bytes now";
      if (round == 0) {
        first_places.push_back(seen->where);
      } else {
        EXPECT_EQ(seen->where, first_places[i]) << "buffer " << i << " mapped again in round " << round;
      }
    }
  }
  EXPECT_EQ(kept.size(), pool.size());
}

TEST_F(KeptMappingsTest, MemoryTheStreamStoppedUsingIsLetGo) {
  std::vector<std::unique_ptr<PoolBuffer>> old_pool, new_pool;
  for (int i = 0; i < 4; ++i) old_pool.push_back(std::make_unique<PoolBuffer>(allocator_, 'o'));
  for (int i = 0; i < 3; ++i) new_pool.push_back(std::make_unique<PoolBuffer>(allocator_, 'n'));
  KeptMappings kept;
  for (auto& b : old_pool) ASSERT_TRUE(look(kept, b->buffer));
  ASSERT_EQ(kept.size(), old_pool.size());
  // The stream changed its buffers: the new pool alone is used from now on, for a few seconds.
  for (int use = 0; use < 200; ++use) ASSERT_TRUE(look(kept, new_pool[static_cast<std::size_t>(use) % 3]->buffer));
  EXPECT_EQ(kept.size(), new_pool.size());
}

TEST_F(KeptMappingsTest, WhatCannotBeKeptIsLeftToTheCaller) {
  KeptMappings kept;
  {
    SCOPED_TRACE("memory of the process's own");
    GstBuffer* plain = gst_buffer_new_allocate(nullptr, kSize, nullptr);
    EXPECT_EQ(kept.readable(plain), nullptr);
    gst_buffer_unref(plain);
  }
  {
    SCOPED_TRACE("a file shorter than its memory says: reading past its end would kill the process");
    PoolBuffer cut(allocator_, 'c');
    ASSERT_EQ(::ftruncate(cut.fd, kSize / 2), 0);
    EXPECT_EQ(kept.readable(cut.buffer), nullptr);
  }
  {
    SCOPED_TRACE("two memories in one buffer");
    PoolBuffer a(allocator_, 'a');
    gst_buffer_append_memory(a.buffer, gst_allocator_alloc(nullptr, 16, nullptr));
    EXPECT_EQ(kept.readable(a.buffer), nullptr);
  }
  EXPECT_EQ(kept.size(), 0u);
}

TEST_F(KeptMappingsTest, TheViewKeepsTheBuffersPictureLayout) {
  PoolBuffer frame(allocator_, 'v');
  gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
  gint strides[GST_VIDEO_MAX_PLANES] = {512};
  gst_buffer_add_video_meta_full(frame.buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_BGRx, 100, 64, 1, offsets,
                                 strides);
  KeptMappings kept;
  GstBuffer* view = kept.readable(frame.buffer);
  ASSERT_NE(view, nullptr);
  const GstVideoMeta* meta = gst_buffer_get_video_meta(view);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->format, GST_VIDEO_FORMAT_BGRx);
  EXPECT_EQ(meta->width, 100u);
  EXPECT_EQ(meta->height, 64u);
  EXPECT_EQ(meta->stride[0], 512);
  EXPECT_EQ(gst_buffer_get_size(view), kSize);
  gst_buffer_unref(view);
}

}  // namespace
}  // namespace quorvane::capture
