#pragma once
// The pipe a Wayland recorder's frames go through to its ffmpeg child: a stream header, then
// frame records of one size, the frame shown written again at every tick of the frame clock.
//
// A frame record is over a MiB, and copying it into the pipe took about a tenth of the writer
// thread's time. When a frame is larger than the pipe holds, its pages are lent to the pipe
// instead (vmsplice): the reader copies straight from them. A lent page must not change until
// the reader has it, so the frames live in two buffers of their own pages: the one shown, and
// the next one, which the new picture is put in. After a whole frame was written, the pipe holds
// only the frame shown, so the next one is free to fill; where that is not known (a write was
// cut short) the next one is given fresh pages and the pipe keeps the old ones. Smaller frames
// are copied as before.
//
// One writer thread uses it; the write end is non-blocking, so a stop is never stuck behind a
// reader that stalled.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "runtime/result.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane::capture {

// Bytes in pages of their own (mapped, not from the heap): pages the pipe still holds keep what
// was written in them after the buffer is resized or gone, as nothing else is put in them.
class FrameBuffer {
 public:
  FrameBuffer() = default;
  FrameBuffer(FrameBuffer&& other) noexcept;
  FrameBuffer& operator=(FrameBuffer&& other) noexcept;
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  ~FrameBuffer();

  // `size` bytes; what they hold is kept only when the size was already that. False when no
  // memory is left (the buffer is then empty).
  bool resize(std::size_t size);
  char* data() { return data_; }
  std::string_view bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  friend void swap(FrameBuffer& a, FrameBuffer& b) noexcept;

 private:
  void release();
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Why writing stopped early: `cut` stops at once, even within a frame; `quit` lets the frame
// being written finish, waiting for the reader up to two seconds.
struct WriteStops {
  const std::atomic<bool>& quit;
  const std::atomic<bool>& cut;
};

class FramePipe {
 public:
  FramePipe() = default;  // no pipe: create() makes one
  // A pipe of the system's default size (64 KiB); fails only when no pipe can be made.
  static Result<FramePipe> create();
  // Sizes the pipe for frames of `frame_bytes`, before the first write: as large as allows a
  // frame to be lent (just under a frame), at most a MiB (what a process may have without
  // privilege). Most of a frame then goes in at once instead of in dozens of 64 KiB writes,
  // with as many wake-ups on both ends. Where the size cannot be set the pipe stays as it was.
  void fit(std::size_t frame_bytes);

  // The read end, for the reader; this side closes its copy once the reader has it.
  UniqueFd& read_end() { return read_; }
  // Bytes the pipe holds.
  std::size_t capacity() const { return capacity_; }

  // The buffer the next picture is put in, `size` bytes (a frame record, mark included), never
  // one the pipe may still read from; what it held is kept when that allows. Null when no
  // memory is left.
  FrameBuffer* next(std::size_t size);
  // The picture put in next() is the frame shown from now on.
  void show_next();
  const FrameBuffer& shown() const { return shown_; }

  // Writes `bytes` (copied: the header); false when the reader went or a stop came.
  bool write(std::string_view bytes, const WriteStops& stops);
  // Writes the frame shown, whole.
  bool write_shown(const WriteStops& stops);
  // Waits until the reader has taken all that was written (it opened the stream and is reading),
  // up to `limit`; false when it has not.
  bool wait_drained(const WriteStops& stops, std::chrono::milliseconds limit);
  // The reader sees the end of the stream.
  void close() { write_.reset(); }

 private:
  bool write_bytes(std::string_view bytes, bool lend, const WriteStops& stops);

  UniqueFd read_, write_;
  std::size_t capacity_ = 0;
  FrameBuffer shown_, next_;
  // The pipe may still read from next_'s pages: it was shown and lent, and no whole frame has
  // been written since.
  bool next_held_ = false;
  bool shown_lent_ = false;
};

}  // namespace quorvane::capture
