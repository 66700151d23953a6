// The recorders on the synthetic sources: what they write, how they stop, and their refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "capture/capture_types.hpp"
#include "capture/recorder.hpp"
#include "capture/recorder_waits.hpp"
#include "support/log_capture.hpp"
#include "support/media_probe.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::testing::probe_media;

// Selects the synthetic sources through the environment and lowers the long edge to 1280, so a
// 1920 x 1080 display is recorded at 1280 x 720. The long edge outlives the test, so TearDown sets
// it back to 1920.
class SyntheticRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORVANE_CAPTURE_SOURCE", "synthetic", 1);
    set_capture_long_edge(1280);
  }
  void TearDown() override { set_capture_long_edge(1920); }


  quorvane::testing::TempDir dir_;
};

TEST_F(SyntheticRecorder, DisplayRegionAndPinnedRecordingsArePlayableH264AtTheirSize) {
  struct Case {
    const char* what;
    CaptureTarget target;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pinned;
    int want_w, want_h;
    bool system_audio, mic;
    int want_audio_streams;
  };
  // The region is half the display each way, 960 x 540, which is under the long edge of 1280 and
  // so is not scaled. The pinned case asks for a size smaller than the long edge would give, so
  // the two rules cannot be confused.
  const Case cases[] = {
      {"display, scaled to the long edge", DisplayTarget{}, std::nullopt, 1280, 720, false, false, 0},
      {"region of a quarter", RegionTarget{0.5, 0.5, 0.5, 0.5, 1}, std::nullopt, 960, 540, true, false, 1},
      {"pinned size wins", DisplayTarget{1}, std::pair<std::uint32_t, std::uint32_t>{640, 360}, 640, 360, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir_ / (std::string(c.what) + ".mp4");
    // The start takes the microphone before the system audio, the other way round from the order
    // in the case table.
    auto recorder = start_screen_recording({path, c.target, c.mic, c.system_audio, c.pinned});
    ASSERT_TRUE(recorder) << recorder.error();
    EXPECT_EQ(recorder->width, static_cast<std::uint32_t>(c.want_w));
    // 36 frames at 24 a second are 1.5 seconds, which leaves room above the one second of duration
    // checked below.
    record_frames(*recorder, 36);
    auto stopped = finalize_recorder(*recorder);
    EXPECT_FALSE(stopped.error) << *stopped.error;
    EXPECT_GT(stopped.ended_at_ms, 0);
    auto probed = probe_media(path);
    ASSERT_TRUE(probed);
    const auto* video = probed->first("video");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->codec, "h264");
    EXPECT_EQ(video->width, c.want_w);
    EXPECT_EQ(video->height, c.want_h);
    EXPECT_NEAR(video->frame_rate, 24.0, 0.01);
    // Both audio sources become one stream: the finish compresses without choosing streams.
    EXPECT_EQ(probed->count("audio"), c.want_audio_streams);
    EXPECT_GE(probed->duration, 1.0);
    EXPECT_GT(recorder->shared->first_sample_ns.load(), 0u);
  }
}

TEST_F(SyntheticRecorder, RefusalsNameTheProblem) {
  struct Case {
    CaptureTarget target;
    std::string error;
  };
  // A width of 0.0005 is under one pixel even on a 1920-pixel display. The NaN region must end in
  // the same refusal, as comparisons with NaN are false and could let it slip past a range check.
  const Case cases[] = {
      {CameraTarget{}, "camera capture does not use the x11grab screen backend"},
      {AudioTarget{}, "audio capture does not use the x11grab screen backend"},
      {DisplayTarget{77}, "display 77 not found — re-run list_displays"},
      {WindowTarget{42}, "window 42 not found (it may have closed) — re-run list_windows"},
      {RegionTarget{0.2, 0.2, 0.0005, 0.5, {}}, "recording region is too small"},
      {RegionTarget{NAN, NAN, NAN, NAN, {}}, "recording region is too small"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir_ / "refused.mp4";
    auto recorder = start_screen_recording({path, c.target, false, false, std::nullopt});
    ASSERT_FALSE(recorder);
    EXPECT_EQ(recorder.error(), c.error);
    // A refusal comes before any output is created, so no empty file is left behind for a
    // recording that never began.
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_EQ(start_camera_recording(dir_ / "cam.mov", "no-such-camera", false).error(),
            "camera no-such-camera not found — re-run list_cameras");
}

TEST(RegionInDisplay, FractionsAreClampedAndCutAtTheEdges) {
  struct Case {
    RegionTarget region;
    std::optional<Rect> want;
  };
  // On 1920 x 1080, a left edge of 0.9 is pixel 1728; half the width would be 960 pixels, but only
  // 1920 - 1728 = 192 remain.
  const Case cases[] = {
      {{0.9, 0, 0.5, 1, {}}, Rect{1728, 0, 192, 1080}},  // cut at the right edge
      {{-1, -1, 2, 2, {}}, Rect{0, 0, 1920, 1080}},      // clamped to the display
      {{0.25, 0.25, 0.5, 0.5, {}}, Rect{480, 270, 960, 540}},
      {{0, 0, 1.0 / 1920, 1, {}}, std::nullopt},          // one pixel wide
  };
  for (const auto& c : cases) {
    auto got = region_in_display(c.region, 1920, 1080);
    // Stops the test if just one side is empty, so the skip below is reached only when both are,
    // and the wanted rectangle is then present to read.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->x, c.want->x);
    EXPECT_EQ(got->y, c.want->y);
    EXPECT_EQ(got->width, c.want->width);
    EXPECT_EQ(got->height, c.want->height);
  }
}

TEST_F(SyntheticRecorder, AKilledRecorderStillLeavesAFileThatPlays) {
  const fs::path path = dir_ / "killed.mp4";
  auto recorder = start_screen_recording({path, DisplayTarget{}, false, true, std::nullopt});
  ASSERT_TRUE(recorder) << recorder.error();
  // 72 frames are three seconds, well over the one second expected below, because what follows the
  // last complete fragment is lost with the kill.
  record_frames(*recorder, 72);
  ::kill(recorder->capture->pid(), SIGKILL);
  // The kill is only a request to the system; the join waits until the capture is over, so the
  // file no longer grows and the end has been noted before both are checked. No finalize is
  // called, so the end counts as unasked.
  recorder->capture->join();
  auto probed = probe_media(path);
  ASSERT_TRUE(probed) << "a fragmented movie is readable up to its last fragment";
  EXPECT_EQ(probed->count("video"), 1);
  EXPECT_GT(probed->duration, 1.0);
  EXPECT_TRUE(recorder->shared->stream_end.ended()) << "an end nobody asked for is reported";
}

TEST_F(SyntheticRecorder, AudioRecordersWriteTheirTracksAndAbortDropsSystemAudio) {
  const fs::path both = dir_ / "system and mic.mov";
  auto system = start_system_audio_recording(both, true);
  ASSERT_TRUE(system) << system.error();
  // An audio recorder has no video frames to count, so real time is waited out here and not
  // through record_frames().
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(finalize_recorder(*system).error);
  auto probed = probe_media(both);
  ASSERT_TRUE(probed);
  // Unlike a screen recording, which mixes its sources into one stream while recording, this file
  // keeps them apart.
  EXPECT_EQ(probed->count("audio"), 2) << "system audio first, the microphone second, mixed when finishing";
  EXPECT_EQ(probed->count("video"), 0);

  const fs::path mic_only = dir_ / "mic.mov";
  auto audio = start_audio_recording(mic_only);
  ASSERT_TRUE(audio) << audio.error();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(finalize_recorder(*audio).error);
  ASSERT_TRUE(probe_media(mic_only));
  EXPECT_EQ(probe_media(mic_only)->count("audio"), 1);

  const fs::path cancelled = dir_ / "cancelled.mov";
  auto aborted = start_system_audio_recording(cancelled, false);
  ASSERT_TRUE(aborted) << aborted.error();
  // Aborting removes the output, where finalizing keeps it.
  abort_recorder(*aborted);
  EXPECT_FALSE(fs::exists(cancelled));

  const fs::path camera = dir_ / "camera.mov";
  // No camera is named, so the choice is left to the recorder; the last argument adds the
  // microphone, which gives the one audio stream checked below.
  auto cam = start_camera_recording(camera, std::nullopt, true);
  ASSERT_TRUE(cam) << cam.error();
  EXPECT_EQ(cam->width, 1280u);
  record_frames(*cam, 30);
  EXPECT_FALSE(finalize_recorder(*cam).error);
  ASSERT_TRUE(probe_media(camera));
  EXPECT_EQ(probe_media(camera)->count("video"), 1);
  EXPECT_EQ(probe_media(camera)->count("audio"), 1);
}

// A stand-in for ffmpeg that reports progress and then ignores the polite stop.
// A screen recorder around a started capture, as the recorder's start puts it together.
Recorder screen_recorder(std::unique_ptr<FfmpegCapture> capture) {
  Recorder recorder;
  recorder.kind = RecorderKind::Screen;
  // The signal and the shared state are taken before the capture is moved into the recorder, as
  // the pointer is null after the move.
  recorder.finalize = capture->finalize_signal();
  recorder.shared = capture->shared();
  recorder.capture = std::move(capture);
  return recorder;
}

fs::path write_stubborn_tool(const fs::path& dir) {
  const fs::path tool = dir / "stubborn-ffmpeg";
  // The empty trap makes the shell, and the sleeps it starts, ignore SIGINT. The progress line is
  // printed as ffmpeg would print it, and the output named by the first argument gets some data,
  // so there is a file to find after the failed stop.
  std::ofstream(tool) << "#!/bin/sh\ntrap '' INT\necho progress=continue\n: > \"$1\"\necho data >> \"$1\"\n"
                         "while :; do sleep 1; done\n";
  ::chmod(tool.c_str(), 0755);
  return tool;
}

TEST_F(SyntheticRecorder, AStopThatGetsNoAnswerIsBoundedLoggedAndNotAnError) {
  quorvane::testing::LogCapture logs;
  const fs::path out = dir_ / "never.mp4";
  auto capture = FfmpegCapture::start({.program = write_stubborn_tool(dir_.path()), .args = {out.string()}, .output = out});
  ASSERT_TRUE(capture) << capture.error();
  Recorder recorder = screen_recorder(std::move(*capture));
  // The short wait keeps the test quick and also appears in the log line below, as 0.3s.
  auto result = finalize_recorder(recorder, {.finalize_wait = 300ms});
  // A recorder that does not stop in time is logged but not reported as an error, so the caller
  // still gets to look at the file.
  EXPECT_FALSE(result.error);
  const auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("the screen recorder did not finish its file within 0.3s — moov may be missing"), std::string::npos)
      << lines.back();
  EXPECT_TRUE(fs::exists(out)) << "what was written stays for the importer to judge";
}

// A stand-in for a live recorder running behind its inputs: it reports its frame count
// ("count", six frames a twentieth of a second, from zero) or none ("silent"), and on SIGINT
// writes the last count it reported as its file and exits as ffmpeg does.
fs::path write_lagging_tool(const fs::path& dir) {
  const fs::path tool = dir / "lagging-ffmpeg";
  // Six frames every twentieth of a second is about 120 a second, five times the timeline's 24, so
  // a tool that starts behind catches up: 48 frames take roughly 0.4 seconds.
  std::ofstream(tool) << "#!/bin/sh\nout=\"$1\"; n=0\ntrap 'echo $n > \"$out\"; exit 255' INT\n"
                         "echo progress=continue\n"
                         "while :; do\n"
                         "  if [ \"$2\" = count ]; then echo frame=$n; echo progress=continue; n=$((n+6)); fi\n"
                         "  sleep 0.05\n"
                         "done\n";
  ::chmod(tool.c_str(), 0755);
  return tool;
}

TEST_F(SyntheticRecorder, AStopOnAFixedTimelineLetsThePictureReachTheStopFirst) {
  const fs::path tool = write_lagging_tool(dir_.path());
  struct Case {
    const char* what;
    const char* reports;
    std::chrono::milliseconds drain_limit;
    std::uint64_t at_least;  // frames written when the stop reached the child
  };
  // Started two seconds into its timeline at 24 frames a second: the stop wants 48 frames. The
  // limit of the first case is never reached; the second shows the stop is bounded without it.
  const Case cases[] = {{"reports its frames", "count", 60s, 48}, {"reports none", "silent", 200ms, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir_ / (std::string(c.reports) + ".txt");
    // An origin two seconds in the past puts the picture behind at once: 2 s x 24 frames a second
    // = 48 frames due, while the tool begins counting at zero.
    auto capture = FfmpegCapture::start({.program = tool.string(),
                                         .args = {out.string(), c.reports},
                                         .output = out,
                                         .timeline_origin_ns = monotonic_ns() - 2'000'000'000ULL,
                                         .timeline_fps = 24,
                                         .drain_limit = c.drain_limit});
    ASSERT_TRUE(capture) << capture.error();
    Recorder recorder = screen_recorder(std::move(*capture));
    // Waits for the reported frames to reach the stop, or for the drain limit, before the child is
    // told to end. With no reports only the 200 ms limit can end that wait.
    const auto stopped = finalize_recorder(recorder, {.finalize_wait = 60s});
    EXPECT_FALSE(stopped.error) << *stopped.error;
    // Starts at zero, so the silent case checks only that the stop ended without an error; the
    // counting case has to read a real number from the file.
    std::uint64_t written = 0;
    std::ifstream(out) >> written;
    EXPECT_GE(written, c.at_least) << "the stop came before the picture reached it";
  }
}

TEST_F(SyntheticRecorder, AChildThatFailsAtStartIsAnErrorAndLeavesNoFile) {
  const fs::path out = dir_ / "bad.mp4";
  // No program is named, so the default one runs. The lavfi source does not exist, so the child
  // exits before it reports progress, and start() must return that as its error and not hand out a
  // capture that is already dead.
  auto capture = FfmpegCapture::start({.args = {"-hide_banner", "-f", "lavfi", "-i", "nosuchsource", out.string()},
                                       .output = out});
  ASSERT_FALSE(capture);
  // Only the presence of a message is checked, since its wording may come from the tool and differ
  // between installations.
  EXPECT_FALSE(capture.error().empty());
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace quorvane::capture
