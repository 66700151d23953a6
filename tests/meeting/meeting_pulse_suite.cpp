// The PulseAudio input watch beside a private sound server (tests/support/with-pulse): a
// recording stream on the default source is seen, and the detector offers within its time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "meeting/input_activity.hpp"
#include "meeting/meeting_detector.hpp"
#include "runtime/clock.hpp"
#include "runtime/subprocess.hpp"
#include "support/time_scale.hpp"

namespace quorvane::meeting {
namespace {

using namespace std::chrono_literals;

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool studio_running(InputActivity& activity) {
  for (const auto& device : activity.devices()) {
    if (device.name == "Studio") return device.running;
  }
  return false;
}

class MeetingPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    // The private server's default source is an output's monitor, which is no microphone: make
    // its silent microphone the default, as a desktop with one would have it.
    auto set = run({.program = "pactl", .args = {"set-default-source", "studio"}});
    ASSERT_TRUE(set && set->success()) << (set ? set->stderr_text : set.error());
  }
  void TearDown() override {
    if (recorder) recorder->kill_group();
  }
  void start_recording_stream() {
    auto child = spawn({.program = "parecord", .args = {"--raw", "/dev/null"}});
    ASSERT_TRUE(child) << child.error();
    recorder.emplace(std::move(*child));
  }

  std::optional<Child> recorder;
};

TEST_F(MeetingPulse, ARecordingStreamOnTheDefaultSourceIsSeenAndReported) {
  auto activity = pulse_input_activity();
  std::atomic<int> changes{0};
  ASSERT_TRUE(activity->watch([&] { ++changes; }));
  auto devices = activity->devices();
  ASSERT_FALSE(devices.empty());
  for (const auto& device : devices) {
    EXPECT_NE(device.name, "Monitor of Room") << "monitors are not inputs";
    EXPECT_FALSE(device.running) << device.name;
  }
  start_recording_stream();
  EXPECT_TRUE(wait_until([&] { return changes > 0; }, testing::scaled(10s)));
  EXPECT_TRUE(wait_until([&] { return studio_running(*activity); }, testing::scaled(10s)));
  recorder->kill_group();
  (void)recorder->wait();
  recorder.reset();
  EXPECT_TRUE(wait_until([&] { return !studio_running(*activity); }, testing::scaled(10s)));
}

TEST_F(MeetingPulse, TheDetectorOffersAfterFourSecondsOfUseAndStopJoinsIt) {
  RealClock clock;
  std::atomic<int> offers{0};
  std::vector<std::string> names;
  std::mutex names_mutex;
  MeetingWatcher watcher([&] {
    return std::make_unique<MeetingDetector>(clock, pulse_input_activity(),
                                             DetectorHooks{[] { return false; }, [&](std::vector<std::string> n) {
                                                             std::lock_guard lock(names_mutex);
                                                             names = std::move(n);
                                                             ++offers;
                                                           }});
  });
  watcher.set(true);
  start_recording_stream();
  const auto began = std::chrono::steady_clock::now();
  // 4 s of use, seen at the next change or 2 s poll after that.
  ASSERT_TRUE(wait_until([&] { return offers > 0; }, testing::scaled(15s)));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 4s);
  {
    std::lock_guard lock(names_mutex);
    EXPECT_EQ(names, std::vector<std::string>{"Studio"});
  }
  watcher.set(false);
  EXPECT_FALSE(watcher.running());
  EXPECT_EQ(offers, 1);
}

}  // namespace
}  // namespace quorvane::meeting
