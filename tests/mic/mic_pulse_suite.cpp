// The microphone engine against a real sound server: the private PulseAudio daemon started by
// tests/support/with-pulse (default output "room", whose monitor is the default source, so a
// tone played on the output reaches both the microphone and the echo reference).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "audio_fixtures.hpp"
#include "capture/aec_spike.hpp"
#include "capture/capture_types.hpp"
#include "capture/mic_commands.hpp"
#include "capture/mic_engine.hpp"
#include "mic/mic_waits.hpp"
#include "commands/command_fixture.hpp"
#include "runtime/find_tool.hpp"
#include "runtime/subprocess.hpp"
#include "support/log_capture.hpp"
#include "support/media_probe.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::testing::decode_samples;
using quorvane::testing::probe_media;
using quorvane::testing::rms_db;

// A 440 Hz tone played on the default output until the object goes. Its short buffer keeps the
// null sink running at a low latency, as a sound card does; idle, it hands its monitor's
// samples over in late bursts.
class TonePlayer {
 public:
  TonePlayer() {
    SubprocessOptions play;
    play.program = find_tool("ffmpeg");
    play.args = {"-v", "error", "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=120",
                 "-af", "volume=0.5", "-buffer_duration", "20", "-f", "pulse", "quorvane-test-tone"};
    auto child = spawn(std::move(play));
    if (child) child_.emplace(std::move(*child));
    // Playing once the server lists the stream (by its name: the server has other streams).
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      SubprocessOptions list;
      list.program = "pactl";
      list.args = {"list", "sink-inputs"};
      auto listed = run(std::move(list));
      if (listed && listed->success() && listed->stdout_text.contains("\"quorvane-test-tone\"")) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  ~TonePlayer() {
    if (child_) {
      child_->kill_group();
      (void)child_->wait();
    }
  }
  bool started() const { return child_.has_value(); }

 private:
  std::optional<Child> child_;
};

class PulseMic : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUORVANE_CAPTURE_SOURCE");
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run through tests/support/with-pulse";
  }
  quorvane::testing::TempDir dir_;
};

TEST_F(PulseMic, RecordsSegmentsFfprobeReads) {
  TonePlayer tone;
  ASSERT_TRUE(tone.started());
  MicEngine engine;
  // The server hands over the first samples a while after the stream is ready: each segment is
  // timed from its first sample.
  ASSERT_TRUE(engine.start(dir_ / "rec.mic.caf"));
  ASSERT_NE(wait_first_sample(engine), 0u);
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(engine.pause());
  ASSERT_TRUE(engine.resume(dir_ / "rec-2.mic.caf"));
  ASSERT_NE(wait_first_sample(engine), 0u);
  std::this_thread::sleep_for(800ms);
  auto segments = engine.stop();
  ASSERT_TRUE(segments) << segments.error();
  ASSERT_EQ(segments->size(), 2u);
  EXPECT_GT((*segments)[0].first_host_ns, 0u);
  EXPECT_GT((*segments)[1].first_host_ns, (*segments)[0].first_host_ns + 500'000'000);
  EXPECT_LT((*segments)[1].first_host_ns, monotonic_ns());
  for (const MicSegment& segment : *segments) {
    auto probed = probe_media(segment.path);
    ASSERT_TRUE(probed) << segment.path;
    ASSERT_EQ(probed->count("audio"), 1);
    EXPECT_EQ(probed->first("audio")->codec, "pcm_f32le");
    EXPECT_EQ(probed->first("audio")->sample_rate, 48000);
    EXPECT_EQ(probed->first("audio")->channels, 1);
    EXPECT_NEAR(probed->duration, 0.8, 0.3);
  }
}

TEST_F(PulseMic, EchoOfTheOutputIsAtLeastTenDecibelsWeakerWithCancellation) {
  ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);  // the takes land in this test's folder
  TonePlayer tone;
  ASSERT_TRUE(tone.started());
  quorvane::testing::LogCapture log;
  auto reply = aec_spike_record(5.0);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["device_pinned"], false);
  EXPECT_EQ((*reply)["effective_default_input"], "Monitor of Room (id room.monitor)");
  EXPECT_EQ((*reply)["plain_format"], "48000 Hz, 1 ch, interleaved=true");
  EXPECT_EQ((*reply)["vp_format_after_enable"], "48000 Hz, 1 ch, interleaved=false");

  // The canceller needs a moment to converge: its first 1.5 s are left out. (The server's
  // first samples also come late, so a take holds less than the time asked.)
  auto plain = decode_samples((*reply)["plain_path"].get<std::string>(), 1.5);
  auto processed = decode_samples((*reply)["vp_path"].get<std::string>(), 1.5);
  ASSERT_TRUE(plain && processed);
  ASSERT_GT(processed->size(), 48000u);
  const double plain_db = rms_db(*plain);
  const double processed_db = rms_db(*processed);
  EXPECT_GT(plain_db, -35.0) << "the tone did not reach the microphone";
  EXPECT_GE(plain_db - processed_db, 10.0) << "plain " << plain_db << " dB, processed " << processed_db << " dB";

  // The default input (room's monitor) is not the preferred microphone (Studio): warned, and
  // both takes recorded anyway.
  EXPECT_EQ((*reply)["preferred_mic"], "Studio (id studio)");
  const auto lines = log.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.starts_with("[quorvane] aec-spike: WARNING — the system default input is NOT");
  }));
}

class MicCommands : public quorvane::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ::unsetenv("QUORVANE_CAPTURE_SOURCE");
    register_mic_commands(dispatcher_);
  }
};

TEST_F(MicCommands, PreferredMicSkipsMonitorsOfOutputs) {
  // The default source is a sink's monitor; the only microphone is Studio.
  EXPECT_EQ(invoke("preferred_mic_name"), quorvane::testing::ok(R"("Studio")"));
}

}  // namespace
}  // namespace quorvane::capture
