// The microphone engine on the synthetic source: its state table, the segment files and their
// first-sample times, the CAF files themselves as ffprobe and ffmpeg read them, and the
// comparison recording's reply and private folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <numbers>
#include <thread>

#include <fmt/format.h>

#include "audio_fixtures.hpp"
#include "capture/aec_spike.hpp"
#include "capture/caf_writer.hpp"
#include "capture/capture_types.hpp"
#include "capture/mic_commands.hpp"
#include "capture/mic_engine.hpp"
#include "mic/mic_waits.hpp"
#include "commands/command_fixture.hpp"
#include "runtime/os_error.hpp"
#include "support/media_probe.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::testing::decode_samples;
using quorvane::testing::probe_media;
using quorvane::testing::rms_db;

// The phase starts at zero and advances with i / rate seconds, so 441 Hz at 22050 Hz repeats every
// 50 samples. The RMS level of the result is amplitude / sqrt(2), which the level checks below
// rely on.
std::vector<float> sine(std::size_t frames, double rate, double hz, float amplitude) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return out;
}

// Waits for the open segment's first sample, as the recording control would see it.
class SyntheticMic : public ::testing::Test {
 protected:
  // These variables belong to the whole process, so they are set before a test builds an engine.
  // Clearing the WAV path gives a test the built-in tone unless it names a WAV itself.
  void SetUp() override {
    ::setenv("QUORVANE_CAPTURE_SOURCE", "synthetic", 1);
    ::unsetenv("QUORVANE_CAPTURE_WAV");
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_CAPTURE_SOURCE");
    ::unsetenv("QUORVANE_CAPTURE_WAV");
  }
  quorvane::testing::TempDir dir_;
};

// Each case drives a fresh engine through its steps and compares the error after every one, then
// checks the segments from the successful stop against the files that were really opened.
TEST_F(SyntheticMic, StateTable) {
  enum Op { Start, Pause, Resume, Stop };
  struct Step {
    Op op;
    std::string error;  // empty: succeeds
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::size_t segments;  // returned by the successful stop
  };
  // One message covers every phase in which pause is refused: before the start, while paused and
  // after the stop. The texts are compared whole, so rewording one in the engine breaks this
  // table.
  const std::string not_recording = "pause is only valid while a segment is recording";
  const std::string not_paused = "resume is only valid after pause";
  const std::string not_started = "stop is only valid after start";
  const std::string started = "mic engine already started";
  // The segment count is the number of starts and resumes that succeeded: "resume twice" has one
  // start and one accepted resume, so 2. The last case shows that Stopped is final, since start is
  // then refused like a second start.
  const std::vector<Case> cases = {
      {"pause twice", {{Start, ""}, {Pause, ""}, {Pause, not_recording}, {Stop, ""}}, 1},
      {"resume twice", {{Start, ""}, {Pause, ""}, {Resume, ""}, {Resume, not_paused}, {Stop, ""}}, 2},
      {"start, pause, stop", {{Start, ""}, {Pause, ""}, {Stop, ""}}, 1},
      {"start, pause, resume, stop", {{Start, ""}, {Pause, ""}, {Resume, ""}, {Stop, ""}}, 2},
      {"nothing before start",
       {{Stop, not_started}, {Pause, not_recording}, {Resume, not_paused}, {Start, ""}, {Stop, ""}},
       1},
      {"resume while recording", {{Start, ""}, {Resume, not_paused}, {Stop, ""}}, 1},
      {"no second start, no second stop", {{Start, ""}, {Start, started}, {Stop, ""}, {Start, started}, {Stop, not_started}, {Pause, not_recording}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MicEngine engine;
    std::vector<fs::path> opened;
    // Only a successful stop fills this, so the refused second stop in the last case leaves the
    // first one's list in place for the checks below.
    std::optional<std::vector<MicSegment>> returned;
    for (const Step& step : c.steps) {
      // The number is the count of files opened so far, so a refused attempt does not use up a
      // name. In "nothing before start" the early resume is offered seg-0.caf and the later start
      // gets the same path.
      const fs::path path = dir_ / fmt::format("seg-{}.caf", opened.size());
      std::string error;
      switch (step.op) {
        case Start:
        // Start and resume both open a new file, so they share the bookkeeping; only an accepted
        // call adds its path to the expected list.
        case Resume: {
          auto done = step.op == Start ? engine.start(path) : engine.resume(path);
          if (done) opened.push_back(path);
          if (!done) error = done.error();
          break;
        }
        case Pause: {
          auto done = engine.pause();
          if (!done) error = done.error();
          break;
        }
        case Stop: {
          auto done = engine.stop();
          if (done) returned = *done;
          if (!done) error = done.error();
          break;
        }
      }
      // This also checks the steps that should succeed: their expected text is empty, and so is
      // `error` unless the call failed.
      EXPECT_EQ(error, step.error);
    }
    ASSERT_TRUE(returned.has_value());
    ASSERT_EQ(returned->size(), c.segments);
    for (std::size_t i = 0; i < returned->size(); ++i) {
      EXPECT_EQ((*returned)[i].path, opened[i]);
      // No step waits for audio, so a segment may be closed almost as soon as it was opened and
      // must still be a file that ffprobe can read.
      EXPECT_TRUE(probe_media(opened[i]).has_value()) << opened[i];
    }
    EXPECT_EQ(engine.phase(), MicEngine::Phase::Stopped);
  }
}

TEST_F(SyntheticMic, SegmentsInOrderWithTheirFirstSampleTimes) {
  MicEngine engine;
  // Read before the start is asked, as the lower bound for the first segment's time stamp.
  const std::uint64_t before = monotonic_ns();
  ASSERT_TRUE(engine.start(dir_ / "rec.mic.caf"));
  const std::uint64_t first_a = wait_first_sample(engine);
  // Recording for 600 ms leaves room above the 0.4 s that each file must exceed below, as the
  // source may take a moment to deliver.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(engine.pause());
  const std::uint64_t paused_at = monotonic_ns();
  // With the segment closed by the pause, the live time is back at 0, so the first segment's stamp
  // cannot be mistaken for that of the next.
  EXPECT_EQ(engine.live_first_host_ns(), 0u);
  ASSERT_TRUE(engine.resume(dir_ / "rec-2.mic.caf"));
  const std::uint64_t first_b = wait_first_sample(engine);
  std::this_thread::sleep_for(600ms);
  auto segments = engine.stop();
  ASSERT_TRUE(segments) << segments.error();

  ASSERT_EQ(segments->size(), 2u);
  EXPECT_EQ((*segments)[0].path, dir_ / "rec.mic.caf");
  EXPECT_EQ((*segments)[1].path, dir_ / "rec-2.mic.caf");
  // The time seen live while a segment was open must be the one that stop reports for it.
  EXPECT_EQ((*segments)[0].first_host_ns, first_a);
  EXPECT_EQ((*segments)[1].first_host_ns, first_b);
  // Stamped on the shared monotonic clock: after the start was asked (less one 10 ms buffer),
  // and the second segment's first sample after the pause.
  EXPECT_GE(first_a + 10'000'000, before);
  // The 10 ms allowance is added on the left because the stamps are unsigned. With the pause done
  // at 2.000 s, a first sample stamped 1.995 s passes and one at 1.985 s fails.
  EXPECT_GT(first_b + 10'000'000, paused_at);
  for (const MicSegment& segment : *segments) {
    auto probed = probe_media(segment.path);
    ASSERT_TRUE(probed) << segment.path;
    ASSERT_EQ(probed->count("audio"), 1);
    EXPECT_EQ(probed->first("audio")->codec, "pcm_f32le");
    EXPECT_EQ(probed->first("audio")->sample_rate, 48000);
    EXPECT_EQ(probed->first("audio")->channels, 1);
    EXPECT_GT(probed->duration, 0.4);
    auto samples = decode_samples(segment.path);
    ASSERT_TRUE(samples);
    // A sine with peak 0.25 has an RMS of about 0.177, which is -15.05 dB, so the decoded level
    // must lie between about -16 and -14 dB.
    EXPECT_NEAR(rms_db(*samples), 20 * std::log10(0.25 / std::sqrt(2.0)), 1.0);  // the tone, as it was
  }
}

TEST_F(SyntheticMic, StopBeforeAnySampleListsTheSegmentWithTimeZero) {
  // A WAV with no samples delivers nothing, like a device that never produced a buffer.
  quorvane::testing::write_wav16(dir_ / "empty.wav", 48000, 1, {});
  ::setenv("QUORVANE_CAPTURE_WAV", (dir_ / "empty.wav").c_str(), 1);
  MicEngine engine;
  ASSERT_TRUE(engine.start(dir_ / "quiet.mic.caf"));
  // There is no wait for a first sample here, since none will come. A time of 0 in the result is
  // how such a segment is told apart.
  auto segments = engine.stop();
  ASSERT_TRUE(segments) << segments.error();
  ASSERT_EQ(segments->size(), 1u);
  EXPECT_EQ((*segments)[0].path, dir_ / "quiet.mic.caf");
  EXPECT_EQ((*segments)[0].first_host_ns, 0u);
  EXPECT_TRUE(probe_media(dir_ / "quiet.mic.caf"));
}

TEST_F(SyntheticMic, KeepsChannelZeroOfTheWavInput) {
  struct Case {
    const char* name;
    float left, right;
    bool heard;
  };
  const Case cases[] = {{"tone on channel 0", 0.5f, 0.0f, true}, {"tone on channel 1 only", 0.0f, 0.5f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 22050 frames at 22050 Hz make one second per channel. A zero amplitude gives a silent
    // channel of the same length.
    const auto left = sine(22050, 22050, 300, c.left);
    const auto right = sine(22050, 22050, 300, c.right);
    std::vector<float> interleaved;
    // write_wav16 takes interleaved samples, so the two channels are woven frame by frame:
    // left[0], right[0], left[1] and so on.
    for (std::size_t i = 0; i < left.size(); ++i) interleaved.insert(interleaved.end(), {left[i], right[i]});
    const fs::path wav = dir_ / "stereo.wav";
    quorvane::testing::write_wav16(wav, 22050, 2, interleaved);
    ::setenv("QUORVANE_CAPTURE_WAV", wav.c_str(), 1);
    MicEngine engine({.echo_cancellation = false});
    const fs::path out = dir_ / "stereo.mic.caf";
    ASSERT_TRUE(engine.start(out));
    ASSERT_NE(wait_first_sample(engine), 0u);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(engine.stop());
    auto probed = probe_media(out);
    ASSERT_TRUE(probed);
    // The segment takes the WAV's own rate, not the 48000 Hz of the built-in tone, and one channel
    // though the input has two.
    EXPECT_EQ(probed->first("audio")->sample_rate, 22050);
    EXPECT_EQ(probed->first("audio")->channels, 1);
    auto samples = decode_samples(out);
    ASSERT_TRUE(samples);
    if (c.heard) {
      // A peak of 0.5 is about -9.03 dB. Averaging the channels would halve the peak and give
      // about -15 dB, so this bound fails for a mix as well as for the wrong channel.
      EXPECT_GT(rms_db(*samples), -10.0);
    } else {
      // Pure silence reads as -200 from rms_db, while any audible share of channel 1 would lift
      // the level far above -80.
      EXPECT_LT(rms_db(*samples), -80.0);
    }
  }
  ::setenv("QUORVANE_CAPTURE_WAV", (dir_ / "missing.wav").c_str(), 1);
  MicEngine engine;
  // A missing WAV is refused by start itself and not recorded as silence, and the engine is left
  // Idle and not Stopped.
  auto refused = engine.start(dir_ / "never.caf");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            fmt::format("enable voice processing: read WAV {}: cannot open the file", (dir_ / "missing.wav").string()));
  EXPECT_EQ(engine.phase(), MicEngine::Phase::Idle);
}

TEST_F(SyntheticMic, AFileThatCannotBeCreatedIsRefusedAndTheEngineStaysIdle) {
  MicEngine engine;
  const fs::path path = dir_ / "no-such-folder" / "rec.mic.caf";
  auto refused = engine.start(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("open mic segment {}: {}", path.string(), os_error_text(ENOENT)));
  EXPECT_EQ(engine.phase(), MicEngine::Phase::Idle);
}

TEST(CafWriter, FfmpegReadsFormatDurationAndSamplesAlsoBeforeClose) {
  quorvane::testing::TempDir dir;
  const fs::path path = dir / "tone.caf";
  const auto tone = sine(33075, 22050, 441, 0.5f);  // 1.5 s
  auto writer = CafWriter::create(path, 22050, 1);
  ASSERT_TRUE(writer) << writer.error();
  // The tone goes in as two unequal pieces, 20000 and 13075 samples, so the comparison below also
  // shows that writes join without a gap or an overlap.
  ASSERT_TRUE(writer->write(std::span<const float>(tone).first(20000)));
  ASSERT_TRUE(writer->write(std::span<const float>(tone).subspan(20000)));

  // A writer that dies before close leaves the size unknown: readers read to the end.
  fs::copy_file(path, dir / "unclosed.caf");
  ASSERT_TRUE(writer->close());
  for (const fs::path& file : {path, dir / "unclosed.caf"}) {
    SCOPED_TRACE(file.filename().string());
    auto probed = probe_media(file);
    ASSERT_TRUE(probed);
    ASSERT_EQ(probed->count("audio"), 1);
    EXPECT_EQ(probed->first("audio")->codec, "pcm_f32le");
    EXPECT_EQ(probed->first("audio")->sample_rate, 22050);
    EXPECT_EQ(probed->first("audio")->channels, 1);
    auto samples = decode_samples(file);
    ASSERT_TRUE(samples);
    ASSERT_EQ(samples->size(), tone.size());
    // Exact equality is right here: the file stores float32 and ffmpeg is asked for f32le, so no
    // sample is rounded on the way.
    EXPECT_EQ(*samples, tone);
  }
  EXPECT_NEAR(probe_media(path)->duration, 1.5, 0.01);

  auto stereo = CafWriter::create(dir / "stereo.caf", 48000, 2);
  ASSERT_TRUE(stereo);
  // Three samples at two channels are one and a half frames. The refusal leaves the writer usable:
  // the next write succeeds, and its 96000 samples are 48000 frames, or 1.0 s.
  EXPECT_FALSE(stereo->write(std::vector<float>{0.1f, 0.2f, 0.3f}));  // half a frame
  ASSERT_TRUE(stereo->write(std::vector<float>(96000, 0.1f)));
  ASSERT_TRUE(stereo->close());
  auto probed = probe_media(dir / "stereo.caf");
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->first("audio")->channels, 2);
  EXPECT_NEAR(probed->duration, 1.0, 0.01);

  // Never written through a link planted where the file goes.
  fs::create_symlink(dir / "victim", dir / "planted.caf");
  // The link's target does not exist, so a create that followed the link would bring "victim" into
  // being, which the next check would catch.
  EXPECT_FALSE(CafWriter::create(dir / "planted.caf", 48000));
  EXPECT_FALSE(fs::exists(dir / "victim"));
}

// Adds a runtime folder of its own, so the recordings land under the test's temporary directory
// and not in the user's real one.
class AecSpike : public SyntheticMic {
 protected:
  void SetUp() override {
    SyntheticMic::SetUp();
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied into a string at once, because the pointer from getenv may no longer hold after the
    // setenv below.
    if (old) saved_runtime_dir_ = old;
    fs::create_directory(dir_ / "run");
    // Replacing the permissions gives exactly 0700 whatever the umask was when the folder was
    // made.
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  }
  void TearDown() override {
    // A variable that was not set before is removed again, since an empty value would not be the
    // same as none.
    if (saved_runtime_dir_) {
      ::setenv("XDG_RUNTIME_DIR", saved_runtime_dir_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    SyntheticMic::TearDown();
  }
  std::optional<std::string> saved_runtime_dir_;
};

TEST_F(AecSpike, ReplyKeysInOrderAndBothTakesInAPrivateFolder) {
  auto reply = aec_spike_record(0.3);
  ASSERT_TRUE(reply) << reply.error();
  std::vector<std::string> keys;
  // The keys are collected in iteration order, so their order is checked as well as their names.
  for (const auto& [key, value] : reply->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"plain_path", "vp_path", "preferred_mic", "effective_default_input",
                                            "device_pinned", "plain_format", "vp_format_before_enable",
                                            "vp_format_after_enable", "secs", "container"}));
  const fs::path folder = dir_ / "run" / "quorvane-aec-spike";
  EXPECT_EQ((*reply)["plain_path"], (folder / "mic-plain.caf").string());
  EXPECT_EQ((*reply)["vp_path"], (folder / "mic-voiceproc.caf").string());
  EXPECT_EQ((*reply)["preferred_mic"], "<none>");
  EXPECT_EQ((*reply)["effective_default_input"], "<none>");
  EXPECT_EQ((*reply)["device_pinned"], false);
  EXPECT_EQ((*reply)["plain_format"], "48000 Hz, 1 ch, interleaved=true");
  EXPECT_EQ((*reply)["vp_format_before_enable"], "48000 Hz, 1 ch, interleaved=true");
  EXPECT_EQ((*reply)["vp_format_after_enable"], "48000 Hz, 1 ch, interleaved=false");
  EXPECT_EQ((*reply)["secs"], 0.3);
  EXPECT_EQ((*reply)["container"], "caf");

  struct stat info {};
  // lstat does not follow links, so a link standing in for the folder would fail the directory
  // check.
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::getuid());
  for (const char* take : {"mic-plain.caf", "mic-voiceproc.caf"}) {
    auto probed = probe_media(folder / take);
    ASSERT_TRUE(probed) << take;
    EXPECT_GT(probed->duration, 0.1) << take;
  }
  // A second call replaces the takes; zero seconds still makes both files.
  auto again = aec_spike_record(0);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["secs"], 0);
  EXPECT_TRUE(probe_media(folder / "mic-voiceproc.caf"));
}

TEST_F(AecSpike, RefusesUnusableDurationsAndFoldersOthersCouldReach) {
  // 1e300 is finite and positive, so checks for sign, NaN and infinity alone would let it through.
  for (double secs : {-1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
    auto refused = aec_spike_record(secs);
    ASSERT_FALSE(refused) << secs;
    EXPECT_EQ(refused.error(), "aec-spike worker thread panicked");
  }
  const fs::path folder = dir_ / "run" / "quorvane-aec-spike";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string why;
  };
  const Case cases[] = {
      {"a link to another folder",
       [&] {
         fs::create_directory(dir_ / "elsewhere");
         fs::create_directory_symlink(dir_ / "elsewhere", folder);
       },
       os_error_text(ENOTDIR)},
      {"a folder open to others",
       [&] {
         fs::create_directory(folder);
         // Together these bits are 0755: others can list and enter the folder but not write to it,
         // and that is already enough for a refusal.
         fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec,
                         fs::perm_options::replace);
       },
       "the folder is open to other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with nothing at the path. For the link, remove_all deletes the link itself
    // and not its target, so "elsewhere" is still there to be looked into.
    fs::remove_all(folder);
    c.plant();
    auto refused = aec_spike_record(0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("mkdir {}: {}", folder.string(), c.why));
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "mic-plain.caf"));
  }
}

class MicCommands : public quorvane::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ::setenv("QUORVANE_CAPTURE_SOURCE", "synthetic", 1);
    // No sound server answers here.
    ::setenv("PULSE_SERVER", (dir_ / "no-server").c_str(), 1);
    fs::create_directory(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    // invoke reaches commands by name, so they have to be registered before a test body runs.
    register_mic_commands(dispatcher_);
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_CAPTURE_SOURCE");
    ::unsetenv("PULSE_SERVER");
    CommandTest::TearDown();
  }
  quorvane::testing::TempDir dir_;
};

TEST_F(MicCommands, ArgumentsRepliesAndNoMicrophone) {
  using quorvane::testing::ok;
  EXPECT_EQ(invoke("preferred_mic_name"), ok("null"));
  // A missing `secs` and one given as a string both fail, while -1 is a valid number and gets as
  // far as the recording's own refusal.
  EXPECT_FALSE(invoke("aec_spike_record").ok);
  EXPECT_FALSE(invoke("aec_spike_record", R"({"secs":"2"})").ok);
  EXPECT_EQ(invoke("aec_spike_record", R"({"secs":-1})"), quorvane::testing::error("aec-spike worker thread panicked"));
  auto reply = invoke("aec_spike_record", R"({"secs":0.1})");
  ASSERT_TRUE(reply.ok) << reply.json;
  const auto folder = (dir_ / "run" / "quorvane-aec-spike").string();
  // The reply is compared as text, which fixes the key order and how 0.1 is printed. Doubled
  // braces are fmt's escape for literal ones, and {0} puts the same folder in both paths.
  EXPECT_EQ(reply.json, fmt::format(R"({{"plain_path":"{0}/mic-plain.caf","vp_path":"{0}/mic-voiceproc.caf",)"
                                    R"("preferred_mic":"<none>","effective_default_input":"<none>",)"
                                    R"("device_pinned":false,"plain_format":"48000 Hz, 1 ch, interleaved=true",)"
                                    R"("vp_format_before_enable":"48000 Hz, 1 ch, interleaved=true",)"
                                    R"("vp_format_after_enable":"48000 Hz, 1 ch, interleaved=false",)"
                                    R"("secs":0.1,"container":"caf"}})",
                                    folder));
}

}  // namespace
}  // namespace quorvane::capture
