// The pipe a Wayland recorder's frames go through: every frame arrives whole and as it was put
// in, whether it was copied or its pages were lent, also when the reader lags behind the writer
// and when a write was cut short while the pipe still held the frame before.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "capture/frame_pipe.hpp"

namespace quorvane::capture {
namespace {

// Reads exactly `size` bytes (or fewer at the end of the stream) in reads of at most `step`.
std::string read_bytes(int fd, std::size_t size, std::size_t step) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out.data() + got, std::min(step, size - got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Where `bytes` holds something other than `value`, or npos.
std::size_t first_other(const std::string& bytes, char value) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != value) return i;
  }
  return std::string::npos;
}

TEST(FramePipe, EveryFrameArrivesWholeAndInOrderWhileTheReaderLags) {
  struct Case {
    const char* what;
    std::size_t frame;
  };
  const Case cases[] = {
      {"frames smaller than the pipe (copied)", 20'000},
      {"frames just larger than the pipe fitted to them (lent)", 300'007},
      {"a 1280x720 frame record (lent)", 6 + 1280 * 720 * 3 / 2},
      {"frames of several pipes (lent)", 3 << 20},
  };
  constexpr int kFrames = 12;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pipe = FramePipe::create();
    ASSERT_TRUE(pipe) << pipe.error();
    pipe->fit(c.frame);
    const int reader_fd = pipe->read_end().get();
    std::atomic<bool> quit{false}, cut{false};
    const WriteStops stops{quit, cut};
    std::thread writer([&] {
      // The end of the stream comes whatever happens, so the reader never waits for nothing.
      auto frames = [&] {
        if (!pipe->write("header\n", stops)) return false;
        for (int k = 1; k <= kFrames; ++k) {
          FrameBuffer* next = pipe->next(c.frame);
          if (!next) return false;
          std::memset(next->data(), 'a' + k, c.frame);
          pipe->show_next();
          // Shown twice, as a tick repeats the frame while the screen is still.
          if (!pipe->write_shown(stops) || !pipe->write_shown(stops)) return false;
        }
        return true;
      };
      EXPECT_TRUE(frames());
      pipe->close();
    });
    EXPECT_EQ(read_bytes(reader_fd, 7, 7), "header\n");
    for (int k = 1; k <= kFrames; ++k) {
      for (int copy = 0; copy < 2; ++copy) {
        // Small reads: the reader falls behind, and the writer fills the next frame meanwhile.
        const std::string frame = read_bytes(reader_fd, c.frame, 4096);
        ASSERT_EQ(frame.size(), c.frame) << "frame " << k;
        ASSERT_EQ(first_other(frame, static_cast<char>('a' + k)), std::string::npos) << "frame " << k << " copy " << copy;
      }
    }
    EXPECT_EQ(read_bytes(reader_fd, 1, 1), "") << "the end of the stream follows the last frame";
    writer.join();
  }
}

// A frame larger than the pipe is written whole while the reader takes only what makes room, so
// the pipe is left full of that frame's end. The next frame's write is cut before it starts; the
// picture after it goes into the buffer the full pipe still reads from, unless it gets pages of
// its own.
TEST(FramePipe, APictureAfterACutWriteLeavesTheFrameThePipeHoldsAsItWas) {
  auto pipe = FramePipe::create();
  ASSERT_TRUE(pipe) << pipe.error();
  constexpr std::size_t kFrame = 3 << 20;
  pipe->fit(kFrame);
  ASSERT_LT(pipe->capacity(), kFrame);
  const int reader_fd = pipe->read_end().get();
  std::atomic<bool> quit{false}, cut{false};
  const WriteStops stops{quit, cut};

  auto show = [&](char value) {
    FrameBuffer* next = pipe->next(kFrame);
    ASSERT_NE(next, nullptr);
    std::memset(next->data(), value, kFrame);
    pipe->show_next();
  };
  show('A');
  std::string taken;
  std::thread reader([&] { taken = read_bytes(reader_fd, kFrame - pipe->capacity(), 65536); });
  ASSERT_TRUE(pipe->write_shown(stops));
  reader.join();
  ASSERT_EQ(first_other(taken, 'A'), std::string::npos);

  show('B');
  cut = true;
  EXPECT_FALSE(pipe->write_shown(stops)) << "a cut write reports it";
  show('C');

  const std::string held = read_bytes(reader_fd, pipe->capacity(), 65536);
  ASSERT_EQ(held.size(), pipe->capacity());
  EXPECT_EQ(first_other(held, 'A'), std::string::npos) << "the end of frame A as the reader gets it";
  EXPECT_EQ(first_other(std::string(pipe->shown().bytes()), 'C'), std::string::npos);
}

}  // namespace
}  // namespace quorvane::capture
