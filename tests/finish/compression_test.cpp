#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stop_token>
#include <thread>

#include "finish/compression.hpp"
#include "finish/finish_fixtures.hpp"
#include "runtime/clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace quorvane::finish;
using namespace std::chrono_literals;

TEST(CompressionProgress, ReadsOnlyValidTimes) {
  const struct {
    const char* line;
    std::optional<std::int64_t> us;
  } cases[] = {
      {"out_time_us=50000000", 50000000}, {"out_time_ms=1500", 1500}, {"out_time_us= +7 ", 7},
      {"out_time_us=N/A", std::nullopt},  {"out_time_ms=-5", std::nullopt}, {"out_time_us=", std::nullopt},
      {"out_time_us=+", std::nullopt},    {"out_time=00:00:01", std::nullopt}, {"frame=12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_progress_line(c.line), c.us) << c.line;
}

TEST(CompressionProgress, AtMostTwoReportsASecond) {
  VirtualClock clock;
  ProgressThrottle throttle([&] { return clock.now(); });
  EXPECT_TRUE(throttle.admit());
  clock.advance(400ms);
  EXPECT_FALSE(throttle.admit());
  clock.advance(100ms);
  EXPECT_TRUE(throttle.admit());
  EXPECT_FALSE(throttle.admit());
}

TEST(CompressionProbe, NeedsADuration) {
  auto probe = parse_video_probe("codec_type=audio\ncodec_type=video\n duration=12.5 \n");
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->has_video);
  EXPECT_DOUBLE_EQ(probe->duration_s, 12.5);
  EXPECT_FALSE(parse_video_probe("codec_type=video\nduration=N/A\n"));
}

// A stand-in encoder: prints three progress lines, then does what the file "mode" beside it says.
class CompressionSkips : public ::testing::Test {
 protected:
  void SetUp() override {
    make_segment(dir_ / "movie.mp4", 1.0, true, false);
    make_segment(dir_ / "long.mp4", 2.0, true, false);
    make_media({"-f", "lavfi", "-i", "sine=frequency=300", "-t", "1", "-c:a", "aac", (dir_ / "audio.m4a").string()});
    fake_ = dir_ / "fake-ffmpeg";
    std::ofstream(fake_) << "#!/bin/sh\n"
                            "here=$(dirname \"$0\")\n"
                            "for a; do out=$a; done\n"
                            "echo called > \"$here/called\"\n"
                            "echo $$ $(awk '{print $6}' /proc/$$/stat) > \"$here/session\"\n"
                            "printf 'out_time_us=N/A\\nout_time_ms=-5\\nout_time_us=500000\\nprogress=end\\n'\n"
                            "case $(cat \"$here/mode\") in\n"
                            "  fail) exit 3 ;;\n"
                            "  nomoov) echo junk > \"$out\" ;;\n"
                            "  long) cp \"$here/long.mp4\" \"$out\" ;;\n"
                            "  same) cp \"$here/movie.mp4\" \"$out\" ;;\n"
                            "  hang) echo partial > \"$out\"; sleep 300 ;;\n"
                            "esac\n";
    ::chmod(fake_.c_str(), 0755);
  }

  Compressed compress(const std::string& mode, const fs::path& input, std::vector<double>* reports = nullptr) {
    std::ofstream(dir_ / "mode") << mode;
    CompressOptions options;
    options.ffmpeg = fake_.string();
    options.taskpolicy = dir_ / "no-taskpolicy";
    if (reports) options.progress = [reports](double pct) { reports->push_back(pct); };
    return compress_recording(input, options);
  }

  TempDir dir_;
  fs::path fake_;
};

TEST_F(CompressionSkips, EveryDoubtfulEncodeFallsBackToTheRawFile) {
  const fs::path movie = dir_ / "movie.mp4";
  const fs::path output = dir_ / "movie.qoz.mp4";
  const struct {
    const char* mode;
    std::string reason;
  } cases[] = {
      {"fail", "ffmpeg exited with status exit status: 3"},
      {"nomoov", "compressed output has no moov atom"},
      {"long", "compressed duration 2.000s misses source 1.000s"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const auto result = compress(c.mode, movie);
    EXPECT_EQ(result.path, movie) << c.mode;
    EXPECT_FALSE(result.is_new);
    EXPECT_FALSE(fs::exists(output)) << c.mode;
    ASSERT_EQ(log.lines().size(), 1u) << c.mode;
    EXPECT_EQ(log.lines()[0], "[quorvane] recording compression skipped (" + c.reason + ") — importing the raw file\n");
  }

  LogCapture log;
  CompressOptions missing;
  missing.ffmpeg = (dir_ / "no-such-ffmpeg").string();
  missing.taskpolicy = dir_ / "no-taskpolicy";
  EXPECT_EQ(compress_recording(movie, missing).path, movie);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("[quorvane] recording compression skipped (ffmpeg failed to spawn: "));
}

TEST_F(CompressionSkips, QuittingStopsTheEncodeAndTheRawFileGoesOn) {
  std::ofstream(dir_ / "mode") << "hang";
  std::stop_source quit;
  CompressOptions options;
  options.ffmpeg = fake_.string();
  options.taskpolicy = dir_ / "no-taskpolicy";
  options.stop = quit.get_token();
  std::jthread stopper([&](std::stop_token done) {
    while (!done.stop_requested() && !fs::exists(dir_ / "called")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    quit.request_stop();
  });
  const auto result = compress_recording(dir_ / "movie.mp4", options);
  EXPECT_EQ(result.path, dir_ / "movie.mp4");
  EXPECT_FALSE(result.is_new);
  EXPECT_FALSE(fs::exists(dir_ / "movie.qoz.mp4")) << "the partial encode is removed";
}

TEST_F(CompressionSkips, AcceptedEncodeIsNewAndReportsProgress) {
  std::vector<double> reports;
  const auto result = compress("same", dir_ / "movie.mp4", &reports);
  EXPECT_EQ(result.path, dir_ / "movie.qoz.mp4");
  EXPECT_TRUE(result.is_new);
  EXPECT_EQ(reports, std::vector<double>{50});
}

// The encode the user waits for is not held to a share of this process's busy threads.
TEST_F(CompressionSkips, TheEncodeRunsInASessionOfItsOwn) {
  ASSERT_TRUE(compress("same", dir_ / "movie.mp4").is_new);
  pid_t pid = 0, session = 0;
  std::ifstream(dir_ / "session") >> pid >> session;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(session, pid) << "the encoder leads its own session";
  EXPECT_NE(session, ::getsid(0));
}

// A probe the caller has just made is the one the output is checked against.
TEST_F(CompressionSkips, AGivenProbeIsTheSource) {
  std::ofstream(dir_ / "mode") << "same";
  CompressOptions options;
  options.ffmpeg = fake_.string();
  options.taskpolicy = dir_ / "no-taskpolicy";
  options.source = VideoProbe{.has_video = true, .duration_s = 2.0};
  LogCapture log;
  EXPECT_FALSE(compress_recording(dir_ / "movie.mp4", options).is_new);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("compressed duration 1.000s misses source 2.000s"), std::string::npos) << log.lines()[0];

  options.source = VideoProbe{.has_video = false, .duration_s = 1.0};
  fs::remove(dir_ / "called");
  EXPECT_FALSE(compress_recording(dir_ / "movie.mp4", options).is_new);
  EXPECT_FALSE(fs::exists(dir_ / "called")) << "a source without video is not encoded";
}

TEST_F(CompressionSkips, AudioOnlyAndUnprobableInputsAreNotEncoded) {
  LogCapture log;
  for (const fs::path& input : {dir_ / "audio.m4a", dir_ / "mode"}) {
    const auto result = compress("same", input);
    EXPECT_EQ(result.path, input);
    EXPECT_FALSE(result.is_new);
  }
  EXPECT_FALSE(fs::exists(dir_ / "called"));
  EXPECT_TRUE(log.lines().empty());
}

TEST(CompressionArgs, TheEncodeAsRun) {
  EXPECT_EQ(compression_args("/w/a.mov", "/w/a.qoz.mp4", "aformat=channel_layouts=mono", 6),
            (std::vector<std::string>{"-nostdin", "-y", "-i", "/w/a.mov", "-c:v", "libx264", "-crf", "23", "-preset",
                                      "veryfast", "-pix_fmt", "yuv420p", "-threads", "6", "-movflags", "+faststart",
                                      "-af", "aformat=channel_layouts=mono", "-c:a", "aac", "-b:a", "128k",
                                      "-progress", "pipe:1", "-nostats", "/w/a.qoz.mp4"}));
  EXPECT_EQ(compressed_path("/w/Recording X.mov"), fs::path("/w/Recording X.qoz.mp4"));
}

// The encoder gets every usable processor up to 8, however busy they are now.
TEST(CompressionArgs, ThreadsFollowTheUsableProcessors) {
  const struct {
    int processors, threads;
  } cases[] = {{0, 2}, {-1, 2}, {1, 1}, {2, 2}, {6, 6}, {8, 8}, {15, 8}, {64, 8}};
  for (const auto& c : cases) EXPECT_EQ(compression_threads_for(c.processors), c.threads) << c.processors;
  EXPECT_GE(compression_thread_count(), 1);
  EXPECT_LE(compression_thread_count(), 8);
}

}  // namespace
}  // namespace quorvane::testing
