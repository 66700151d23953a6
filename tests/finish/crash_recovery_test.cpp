// A recording cut short by a crash: the recorder of the running segment dies with SIGKILL, and
// the next recovery pass brings every segment into the library.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "capture/capture_types.hpp"
#include "capture/recorder.hpp"
#include "core/store_fixture.hpp"
#include "finish/finish_fixtures.hpp"
#include "finish/recovery.hpp"
#include "finish/working_folder.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void record_frames(capture::Recorder& recorder, std::uint64_t frames) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (recorder.shared->frames.load() < frames && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
}

class CrashRecovery : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The Wayland run records the real (still) desktop; every other run the synthetic source.
    const char* backend = std::getenv("QUORVANE_TEST_CAPTURE");
    if (backend && std::string_view(backend) == "wayland") {
      ::unsetenv("QUORVANE_CAPTURE_SOURCE");
    } else {
      ::setenv("QUORVANE_CAPTURE_SOURCE", "synthetic", 1);
    }
    capture::set_capture_long_edge(640);
  }
  void TearDown() override { capture::set_capture_long_edge(1920); }
};

TEST_F(CrashRecovery, KilledRecorderLeavesSegmentsRecoveryImports) {
  auto working = finish::captures_pending_dir();
  ASSERT_TRUE(working);
  const fs::path first = *working / "Recording 2025-03-07 14.05.09.mp4";
  const fs::path second = *working / "Recording 2025-03-07 14.05.09 (part 2).mp4";
  finish::write_recmeta(*working, "Recording 2025-03-07 14.05.09", false, true);

  // A closed segment (paused), then a running one whose recorder is killed mid-segment.
  auto closed = capture::start_screen_recording({first, capture::DisplayTarget{}, false, true, std::nullopt});
  ASSERT_TRUE(closed) << closed.error();
  record_frames(*closed, 36);
  capture::finalize_recorder(*closed);
  auto running = capture::start_screen_recording({second, capture::DisplayTarget{}, false, true, std::nullopt});
  ASSERT_TRUE(running) << running.error();
  // Past the first fragment's end (two seconds) by more than the encoder holds back.
  record_frames(*running, 96);
  ASSERT_EQ(::kill(running->capture->pid(), SIGKILL), 0);
  capture::abort_recorder(*running);

  const auto items = finish::recover_pending_captures(store(), *working, 0s);
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) {
    const Probed played = probe(media_root_ / item.rel_path);
    EXPECT_EQ(played.streams, (std::vector<std::string>{"video", "audio"})) << item.rel_path;
    EXPECT_GT(played.duration, 0.5) << item.rel_path;
    EXPECT_EQ(item.source, "capture-recovered");
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
}

}  // namespace
}  // namespace quorvane::testing
