#pragma once
// The screen-cast stream's frames are in shared memory (memfds) that PipeWire hands round a small
// pool of buffers. GStreamer maps a buffer's memory each time it is read and unmaps it after, so
// every frame costs a mapping, a page fault every few pages and an unmapping with its TLB flush
// on each core the process ran on: about a sixth of the writer thread's time. The pool's
// memory is kept mapped here instead, once per memory object, for as long as the feed lives.
//
// Only memory of GStreamer's fd allocator (a memfd or shared-memory file) is kept; anything else
// (DMA-BUF, memory PipeWire mapped itself) is read the usual way. A mapping is checked against
// the file's size at every use; one not used for a while goes (the stream changed its buffers),
// and never more than a few dozen are kept.
#include <gst/gst.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane::capture {

class KeptMappings {
 public:
  KeptMappings() = default;
  KeptMappings(const KeptMappings&) = delete;
  KeptMappings& operator=(const KeptMappings&) = delete;
  ~KeptMappings();

  // A buffer of the same contents and video layout as `buffer`, read through a kept mapping;
  // null when its memory is not kept (the caller reads `buffer` itself). The caller unrefs it.
  GstBuffer* readable(GstBuffer* buffer);

  // How many mappings are kept.
  std::size_t size() const { return kept_.size(); }

 private:
  struct Mapping {
    dev_t device = 0;
    ino_t inode = 0;
    const std::byte* base = nullptr;
    std::size_t length = 0;
    std::uint64_t last_used = 0;
  };
  const std::byte* mapped(int fd, std::size_t length);

  std::vector<Mapping> kept_;
  std::uint64_t uses_ = 0;
};

}  // namespace quorvane::capture
