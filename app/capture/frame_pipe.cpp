#include "capture/frame_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

namespace quorvane::capture {

namespace {

using Clock = std::chrono::steady_clock;

// The most a process may ask for without privilege (fs.pipe-max-size by default).
constexpr std::size_t kLargestPipe = std::size_t{1} << 20;
// A pipe's size when it is made.
constexpr std::size_t kDefaultPipe = std::size_t{64} << 10;

}  // namespace

FrameBuffer::FrameBuffer(FrameBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FrameBuffer::~FrameBuffer() { release(); }

void FrameBuffer::release() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

bool FrameBuffer::resize(std::size_t size) {
  if (size == size_) return true;
  release();
  if (size == 0) return true;
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return false;
  data_ = static_cast<char*>(pages);
  size_ = size;
  return true;
}

void swap(FrameBuffer& a, FrameBuffer& b) noexcept {
  std::swap(a.data_, b.data_);
  std::swap(a.size_, b.size_);
}

Result<FramePipe> FramePipe::create() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail("no pipe for the screen-cast stream");
  FramePipe pipe;
  pipe.read_.reset(ends[0]);
  pipe.write_.reset(ends[1]);
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  const int size = ::fcntl(ends[1], F_GETPIPE_SZ);
  pipe.capacity_ = size > 0 ? static_cast<std::size_t>(size) : kDefaultPipe;
  return pipe;
}

void FramePipe::fit(std::size_t frame_bytes) {
  if (frame_bytes < 2) return;
  const std::size_t wanted = std::min(kLargestPipe, std::bit_floor(frame_bytes - 1));
  // Below the default a pipe only gets slower; frames that small are copied.
  if (wanted < kDefaultPipe) return;
  const int size = ::fcntl(write_.get(), F_SETPIPE_SZ, static_cast<int>(wanted));
  if (size > 0) capacity_ = static_cast<std::size_t>(size);
}

FrameBuffer* FramePipe::next(std::size_t size) {
  // Pages the pipe may still read go with the pipe; the next picture gets pages of its own.
  if (next_held_) {
    next_ = FrameBuffer();
    next_held_ = false;
  }
  return next_.resize(size) ? &next_ : nullptr;
}

void FramePipe::show_next() {
  swap(shown_, next_);
  next_held_ = shown_lent_;
  shown_lent_ = false;
}

bool FramePipe::write(std::string_view bytes, const WriteStops& stops) { return write_bytes(bytes, false, stops); }

bool FramePipe::write_shown(const WriteStops& stops) {
  // Lent only when larger than the pipe: a whole frame written then leaves nothing else in it.
  const bool lend = shown_.size() > capacity_;
  if (lend) shown_lent_ = true;
  const bool whole = write_bytes(shown_.bytes(), lend, stops);
  if (whole && lend) next_held_ = false;
  return whole;
}

bool FramePipe::wait_drained(const WriteStops& stops, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!stops.cut.load()) {
    int unread = 0;
    if (::ioctl(write_.get(), FIONREAD, &unread) != 0) return false;
    if (unread == 0) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool FramePipe::write_bytes(std::string_view bytes, bool lend, const WriteStops& stops) {
  std::optional<Clock::time_point> give_up;
  while (!bytes.empty()) {
    if (stops.cut.load()) return false;
    // A reader that no longer reads after a stop is not waited for long.
    if (stops.quit.load() && !give_up) give_up = Clock::now() + std::chrono::seconds(2);
    if (give_up && Clock::now() >= *give_up) return false;
    ssize_t wrote = 0;
    if (lend) {
      iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
      wrote = ::vmsplice(write_.get(), &piece, 1, SPLICE_F_NONBLOCK);
    } else {
      wrote = ::write(write_.get(), bytes.data(), bytes.size());
    }
    if (wrote > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
      continue;
    }
    if (wrote < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd ready{write_.get(), POLLOUT, 0};
    ::poll(&ready, 1, 50);
  }
  return true;
}

}  // namespace quorvane::capture
