/*
 * Exercises the step that turns a stopped recording into one finished file, using real ffmpeg
 * output in a pending folder. Two rule tests check pure functions: the microphone alignment graph
 * and the environment switch. The others build a stopped recording, pass it to finalization and
 * check which outcome comes back: ready with a merged file, deferred because the segment has no
 * index yet, or degraded to the raw segments. Waits use a virtual clock, so a test that reaches
 * one must advance time from another thread.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/store_fixture.hpp"
#include "finish/finalize.hpp"
#include "finish/finish_fixtures.hpp"
#include "finish/working_folder.hpp"
#include "runtime/clock.hpp"
#include "runtime/media_file_checks.hpp"
#include "shell/headless_shell.hpp"
#include "support/log_capture.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace quorvane::finish;
using namespace std::chrono_literals;

// Sets an environment variable for one scope, or removes it when the value is null. On exit the
// variable is left unset, whatever it held before.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
};

// A microphone take as the engine writes it: mono PCM in a CAF file.
void make_take(const fs::path& path, double seconds, int frequency = 660) {
  make_media({"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(frequency) + ":sample_rate=48000", "-t",
              std::to_string(seconds), "-ac", "1", "-c:a", "pcm_s16le", "-f", "caf", path.string()});
}

// An audio recording segment; two tracks (system audio, microphone) when `two_tracks`.
void make_audio_segment(const fs::path& path, double seconds, bool two_tracks) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000"};
  // Without the explicit maps ffmpeg would pick just one of the two audio inputs. The second
  // track's 900 Hz tone differs from the first's 300 Hz so that a test can find it in a mix.
  if (two_tracks) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=900:sample_rate=48000", "-map", "0:a", "-map", "1:a"});
  args.insert(args.end(), {"-t", std::to_string(seconds), "-c:a", "aac", "-f", "mov", path.string()});
  make_media(args);
}

// The bytes of an MP4 up to its index: a recorder still writing its file.
void make_unindexed(const fs::path& path, const fs::path& scratch) {
  // The scratch file must not be fragmented: a fragmented one carries its moov box at the front,
  // and the cut would leave almost nothing.
  make_segment(scratch, 1.0, true, false);
  std::ifstream in(scratch, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const auto moov = bytes.find("moov");
  ASSERT_NE(moov, std::string::npos);
  // An MP4 box starts with a 4-byte size ahead of its type, so the cut falls 4 bytes before the
  // "moov" text and drops the whole box header.
  std::ofstream(path, std::ios::binary) << bytes.substr(0, moov - 4);
}

// The side that started later gets the delay. A microphone 350 ms after the main track is delayed
// by 350; one 500 ms before it leads to a delay of 500 on the screen sound instead.
TEST(FinalizeRulesTest, AlignmentDelaysWhicheverSideStartedFirst) {
  // Large enough that the main time plus any offset in the table stays positive when cast back to
  // unsigned.
  const std::uint64_t main = 10'000'000'000;
  struct Case {
    std::int64_t mic_minus_main_ns;
    std::string graph;
  };
  const Case cases[] = {
      {350'000'000, "[0:a]aformat=channel_layouts=mono[sm];[1:a]adelay=350:all=1[md];[md]apad[mp];[sm][mp]join=inputs=2:channel_layout=stereo[a]"},
      {-500'000'000, "[0:a]aformat=channel_layouts=mono[sm];[sm]adelay=500:all=1[sd];[1:a]apad[mp];[sd][mp]join=inputs=2:channel_layout=stereo[a]"},
      {400'000, "[0:a]aformat=channel_layouts=mono[sm];[1:a]apad[mp];[sm][mp]join=inputs=2:channel_layout=stereo[a]"},
      {600'000, "[0:a]aformat=channel_layouts=mono[sm];[1:a]adelay=1:all=1[md];[md]apad[mp];[sm][mp]join=inputs=2:channel_layout=stereo[a]"},
      {3'000'000'000, "[0:a]aformat=channel_layouts=mono[sm];[1:a]apad[mp];[sm][mp]join=inputs=2:channel_layout=stereo[a]"},
  };
  for (const auto& c : cases) {
    // Rounding to whole milliseconds decides the small cases: 0.4 ms becomes 0 and adds no delay
    // filter, 0.6 ms becomes 1. A gap of 3 s yields the graph without a delay.
    const double offset = alignment_offset_s(static_cast<std::uint64_t>(static_cast<std::int64_t>(main) + c.mic_minus_main_ns), main);
    EXPECT_EQ(screen_mic_join_graph(static_cast<std::int64_t>(std::round(offset * 1000))), c.graph) << c.mic_minus_main_ns;
  }
  // A zero timestamp on either side gives no offset, rather than a huge difference. A gap of
  // exactly 2 s is still kept.
  EXPECT_EQ(alignment_offset_s(0, main), 0);
  EXPECT_EQ(alignment_offset_s(main, 0), 0);
  EXPECT_NEAR(alignment_offset_s(main - 2'000'000'000, main), -2.0, 1e-9);
}

TEST(FinalizeRulesTest, ForceSwitchCountsWhenSetAndNotZero) {
  // Only unset, empty and exactly "0" are off. The value is not read as a number, so "00" switches
  // it on.
  const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}, {"00", true}};
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("QUORVANE_FORCE_DEFERRED_STOP", value);
    EXPECT_EQ(force_deferred_stop(), expected) << (value ? value : "(unset)");
  }
}

class FinalizeTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto folder = captures_pending_dir();
    ASSERT_TRUE(folder) << folder.error();
    w_ = *folder;
  }

  // The stem and the 2 s duration are fixed, whatever the segments really hold. Merged files are
  // named after the stem, so two calls in one test aim at the same output name.
  StoppedRecording recording(capture::CaptureTarget target, std::vector<fs::path> segments) {
    StoppedRecording out;
    out.target = target;
    out.segments = std::move(segments);
    out.stem = "Recording 2026-01-02 03.04.05";
    out.recorded_duration = 2s;
    return out;
  }

  // Each call gets its own slot; calls within a test share only the folder, the shell and the
  // clock.
  FinalizeOutcome finalize(const StoppedRecording& stopped) {
    ParallelSlot slot;
    return finalize_recording(w_, stopped, slot, {app_, clock_, {}}, stopped.stem);
  }

  fs::path w_;
  shell::HeadlessShell app_;
  // Stands still until a test advances it, so finalization that waits blocks its thread until
  // then.
  VirtualClock clock_;
};

TEST_F(FinalizeTest, ScreenSegmentsAreUsedOrJoinedAndCompressed) {
  const fs::path one = w_ / "one.mp4";
  // Fragmented, so an index is present from the start and no wait is needed.
  make_segment(one, 1.0, true);
  LogCapture log;
  auto outcome = finalize(recording(capture::DisplayTarget{}, {one}));
  ASSERT_TRUE(std::holds_alternative<FinalizeReady>(outcome));
  auto ready = std::get<FinalizeReady>(outcome);
  EXPECT_EQ(ready.merged_path, one);  // a single indexed segment is used as it is
  EXPECT_EQ(ready.source, "capture");
  EXPECT_TRUE(ready.compressed);
  EXPECT_EQ(ready.final_path.filename(), "one.qoz.mp4");
  EXPECT_EQ(probe(ready.final_path).streams, (std::vector<std::string>{"video", "audio"}));
  // Its thumbnail was made from the segment while the compression ran, for the import to take.
  ASSERT_TRUE(ready.thumbnail);
  EXPECT_EQ(*ready.thumbnail, w_ / "one.thumb.jpg");
  EXPECT_GT(fs::file_size(*ready.thumbnail), 0u);
  // The 2.0 s in the log comes from the recording's own duration field, not from the 1 s segment.
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[quorvane] recording stopped: 1 segment(s), 2.0s recorded (mic=false system_audio=false)\n"),
            lines.end());
  bool progress = false;
  for (const auto& event : app_.delivered_events()) progress |= event.name == "capture:processing";
  EXPECT_TRUE(progress);

  const fs::path two = w_ / "two.mp4";
  make_segment(two, 1.0, true);
  auto joined = finalize(recording(capture::WindowTarget{7}, {one, two}));
  ASSERT_TRUE(std::holds_alternative<FinalizeReady>(joined));
  const auto merged = std::get<FinalizeReady>(joined).merged_path;
  EXPECT_EQ(merged, w_ / "merged" / "Recording 2026-01-02 03.04.05.mp4");
  // Two segments of 1 s add up to 2 s; the tolerance leaves room for frame and audio packet
  // boundaries.
  EXPECT_NEAR(probe(merged).duration, 2.0, 0.3);
  EXPECT_FALSE(fs::exists(w_ / "Recording 2026-01-02 03.04.05.concat.txt"));
}

TEST_F(FinalizeTest, AnUnindexedSingleSegmentDefersAfterFourChecksOrAtOnceWhenForced) {
  const fs::path segment = w_ / "writing.mp4";
  make_unindexed(segment, w_ / "scratch.mp4");
  {
    // The inner scope unsets the switch again, so the second half takes the ordinary waiting path.
    ScopedEnv env("QUORVANE_FORCE_DEFERRED_STOP", "1");
    const auto before = clock_.now();
    auto outcome = finalize(recording(capture::DisplayTarget{}, {segment}));
    ASSERT_TRUE(std::holds_alternative<FinalizeDeferred>(outcome));
    EXPECT_EQ(clock_.now(), before);
    EXPECT_EQ(clock_.pending_timers(), 0u);  // no wait at all
  }
  // Declared before the thread that writes it, so it outlives that thread, and read only after the
  // join.
  FinalizeOutcome outcome;
  std::jthread finishing([&] { outcome = finalize(recording(capture::RegionTarget{}, {segment})); });
  // One check comes first and one after each 5 s wait, so three advances cover checks at 0, 5, 10
  // and 15 s. Each advance waits for a pending timer, or it would pass before the thread sleeps.
  for (int wait = 0; wait < 3; ++wait) {
    while (clock_.pending_timers() == 0) std::this_thread::sleep_for(2ms);
    clock_.advance(5s);
  }
  finishing.join();
  ASSERT_TRUE(std::holds_alternative<FinalizeDeferred>(outcome));
  EXPECT_EQ(std::get<FinalizeDeferred>(outcome).segment_path, segment);
  EXPECT_TRUE(fs::exists(segment));  // nothing was touched
}

TEST_F(FinalizeTest, TheEngineMicrophoneIsJoinedIntoTheMovieOrBecomesItsOnlyTrack) {
  for (const bool movie_audio : {true, false}) {
    SCOPED_TRACE(movie_audio);
    const fs::path segment = w_ / "screen.mp4";
    const fs::path take = w_ / "screen.mic.caf";
    make_segment(segment, 1.0, movie_audio);
    make_take(take, 1.0);
    auto stopped = recording(capture::DisplayTarget{}, {segment});
    stopped.mic = true;
    stopped.main_first_host_ns = 5'000'000'000;
    // The take starts at 5.35 s against 5.0 s for the movie, so the microphone is 350 ms late and
    // the join has to delay it.
    stopped.mic_segments = {{take, 5'350'000'000}};
    auto outcome = finalize(stopped);
    ASSERT_TRUE(std::holds_alternative<FinalizeReady>(outcome));
    const auto merged = std::get<FinalizeReady>(outcome).merged_path;
    const auto probed = probe(merged);
    EXPECT_EQ(probed.streams, (std::vector<std::string>{"video", "audio"}));
    // Screen left, microphone right; a movie without sound carries the microphone alone.
    EXPECT_EQ(probed.audio_channels, movie_audio ? 2 : 1);
    EXPECT_FALSE(fs::exists(w_ / "Recording 2026-01-02 03.04.05.mic.concat.txt"));
    EXPECT_FALSE(fs::exists(w_ / "Recording 2026-01-02 03.04.05.system.concat.txt"));
    // Both passes use the same stem, so a merged file left from the first could be mistaken for
    // the second's result.
    fs::remove_all(w_ / "merged");
  }
}

TEST_F(FinalizeTest, AudioRecordingsTakeThePathTheirFlagsAndTakesChoose) {
  const fs::path plain = w_ / "plain.mov";
  const fs::path two_tracks = w_ / "tracks.mov";
  const fs::path system_only = w_ / "system.mov";
  const fs::path take = w_ / "system.mic.caf";
  make_audio_segment(plain, 1.0, false);
  make_audio_segment(two_tracks, 1.0, true);
  make_audio_segment(system_only, 1.0, false);
  make_take(take, 1.0);
  // The flags alone do not settle the path: two cases have both microphone and system audio on,
  // and the presence of separate takes decides between joining them and mixing the segment's own
  // two tracks.
  struct Case {
    const char* name;
    fs::path segment;
    bool mic, system_audio, takes;
  };
  const Case cases[] = {
      {"plain", plain, false, true, false},
      {"two-track mixdown", two_tracks, true, true, false},
      {"engine join", system_only, true, true, true},
      {"engine microphone", system_only, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stopped = recording(capture::AudioTarget{}, {c.segment});
    stopped.mic = c.mic;
    stopped.system_audio = c.system_audio;
    // A host time of 0 counts as unknown, which means no alignment offset.
    if (c.takes) stopped.mic_segments = {{take, 0}};
    auto outcome = finalize(stopped);
    ASSERT_TRUE(std::holds_alternative<FinalizeReady>(outcome));
    const auto ready = std::get<FinalizeReady>(outcome);
    EXPECT_EQ(ready.source, "audio");
    EXPECT_EQ(ready.merged_path, w_ / "merged" / "Recording 2026-01-02 03.04.05.m4a");
    EXPECT_FALSE(ready.compressed);  // audio is not re-encoded again
    const auto probed = probe(ready.merged_path);
    EXPECT_EQ(probed.streams, std::vector<std::string>{"audio"});
    EXPECT_EQ(probed.audio_channels, 1);
    // The microphone (the second track's 900 Hz tone) is in the mix, not dropped with its track.
    if (c.segment == two_tracks) {
      // The measuring helper returns -1000 when ffmpeg fails or prints no level, so a failed
      // measurement fails this check too.
      EXPECT_GT(tone_level_db(ready.merged_path, 900), -40.0);
    }
    // Three segments, one take and the merged folder make 5 entries; a leftover concat list would
    // make it 6.
    EXPECT_EQ(std::distance(fs::directory_iterator(w_), fs::directory_iterator()), 5);  // no list left behind
    fs::remove_all(w_ / "merged");
  }
}

TEST_F(FinalizeTest, FailuresDegradeToTheRawSegmentsWithTheGroupsSource) {
  LogCapture log;
  // No segments at all must end in a degrade too, not in a crash or a ready result without a file.
  auto camera = finalize(recording(capture::CameraTarget{}, {}));
  ASSERT_TRUE(std::holds_alternative<FinalizeDegrade>(camera));
  EXPECT_EQ(std::get<FinalizeDegrade>(camera).source, "camera");

  const fs::path broken = w_ / "broken.mov";
  std::ofstream(broken) << "not a movie";
  auto audio = finalize(recording(capture::AudioTarget{}, {broken}));
  ASSERT_TRUE(std::holds_alternative<FinalizeDegrade>(audio));
  EXPECT_EQ(std::get<FinalizeDegrade>(audio).source, "audio");

  // Passing the same broken file twice forces the join path and gives the "2 parts" in the log. A
  // single screen segment without an index would instead wait on the clock, which nothing advances
  // here.
  auto screen = finalize(recording(capture::DisplayTarget{}, {broken, broken}));
  ASSERT_TRUE(std::holds_alternative<FinalizeDegrade>(screen));
  EXPECT_EQ(std::get<FinalizeDegrade>(screen).source, "capture");

  const auto lines = log.lines();
  // Matches only the start of a line, so any detail after the fixed text does not matter.
  auto has = [&](std::string_view start) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
  };
  EXPECT_TRUE(has("[quorvane] camera remux/concat failed (segment concat failed or produced no moov)"));
  EXPECT_TRUE(has("[quorvane] audio remux/concat/mixdown failed (audio remux failed or produced no moov)"));
  EXPECT_TRUE(has("[quorvane] segment concat failed (segment concat failed or produced no moov); importing 2 parts separately"));
  EXPECT_TRUE(fs::exists(broken));
}

}  // namespace
}  // namespace quorvane::testing
