// Where a movie's picture and sound end, and the cut that makes them end together: the reading of
// ffprobe's listing by table, the cut on movies made with ffmpeg whose tracks end apart, and a
// recording joined from such segments.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "core/store_fixture.hpp"
#include "finish/finalize.hpp"
#include "finish/finish_fixtures.hpp"
#include "finish/track_ends.hpp"
#include "finish/working_folder.hpp"
#include "runtime/clock.hpp"
#include "shell/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace quorvane::finish;
using namespace std::chrono_literals;

TEST(TrackEndsTest, TheListingGivesTheLastPacketsEndOfTheFirstStreamOfEachKind) {
  struct Case {
    const char* name;
    std::string listing;
    std::optional<double> video, audio;
  };
  const std::vector<Case> cases{
      {"packets out of order and without a duration",
       "stream|index=0|codec_type=video\nstream|index=1|codec_type=audio\n"
       "packet|stream_index=0|pts_time=0.000000|duration_time=0.041667\n"
       "packet|stream_index=1|pts_time=0.000000|duration_time=0.021333\n"
       "packet|stream_index=0|pts_time=2.000000|duration_time=0.041667\n"
       "packet|stream_index=0|pts_time=1.958333|duration_time=0.041667\n"
       "packet|stream_index=1|pts_time=5.000000|duration_time=N/A\n",
       2.041667, 5.0},
      {"the second audio stream is not the sound",
       "stream|index=0|codec_type=audio\nstream|index=1|codec_type=video\nstream|index=2|codec_type=audio\n"
       "packet|stream_index=0|pts_time=1.5|duration_time=0.5\n"
       "packet|stream_index=1|pts_time=3.0|duration_time=0.5\n"
       "packet|stream_index=2|pts_time=9.0|duration_time=0.5\n",
       3.5, 2.0},
      {"no packets for a stream, and lines that are not numbers",
       "stream|index=0|codec_type=video\nstream|index=1|codec_type=audio\n"
       "packet|stream_index=1|pts_time=N/A|duration_time=0.1\n"
       "packet|stream_index=1|pts_time=0.5x|duration_time=0.1\n"
       "garbage\n"
       "packet|stream_index=1|pts_time=0.25|duration_time=0.25",
       std::nullopt, 0.5},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ends = parse_track_ends(c.listing);
    ASSERT_EQ(ends.video.has_value(), c.video.has_value());
    if (c.video) {
      EXPECT_NEAR(*ends.video, *c.video, 1e-6);
    }
    ASSERT_EQ(ends.audio.has_value(), c.audio.has_value());
    if (c.audio) {
      EXPECT_NEAR(*ends.audio, *c.audio, 1e-6);
    }
  }
}

// A movie whose picture lasts `video_s` and whose sound lasts `audio_s` (0: none).
void make_uneven(const fs::path& path, double video_s, double audio_s) {
  std::vector<std::string> args = {"-f", "lavfi", "-t", std::to_string(video_s), "-i", "testsrc2=size=160x120:rate=24"};
  if (audio_s > 0) {
    args.insert(args.end(), {"-f", "lavfi", "-t", std::to_string(audio_s), "-i", "sine=frequency=440:sample_rate=48000"});
  }
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-g", "12"});
  if (audio_s > 0) args.insert(args.end(), {"-c:a", "aac", "-ac", "2"});
  args.insert(args.end(), {"-movflags", "+frag_keyframe+empty_moov+default_base_moof", path.string()});
  make_media(args);
}

TEST(TrackEndsTest, AMovieWhoseTracksEndApartIsCutWhereTheShorterEnds) {
  struct Case {
    const char* name;
    double video_s, audio_s;
    bool cut;
  };
  const std::vector<Case> cases{
      {"sound past the picture", 2.0, 5.0, true},
      {"picture past the sound", 4.0, 1.5, true},
      {"together", 3.0, 3.0, false},
      {"no sound", 2.0, 0, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path movie = dir.path() / (std::string(c.name) + ".mp4");
    make_uneven(movie, c.video_s, c.audio_s);
    const auto before = fs::file_size(movie);
    const auto evened = even_track_ends(movie);
    ASSERT_TRUE(evened) << evened.error();
    EXPECT_EQ(*evened, c.cut);
    if (!c.cut) {
      EXPECT_EQ(fs::file_size(movie), before);
    }
    const auto ends = probe_track_ends(movie);
    ASSERT_TRUE(ends);
    ASSERT_TRUE(ends->video);
    // Nothing of the shorter track is lost.
    const double shorter = c.audio_s > 0 ? std::min(c.video_s, c.audio_s) : c.video_s;
    EXPECT_NEAR(*ends->video, shorter, 0.1);
    if (c.audio_s > 0) {
      ASSERT_TRUE(ends->audio);
      EXPECT_NEAR(*ends->audio, shorter, 0.1);
      EXPECT_LE(std::abs(*ends->video - *ends->audio), 0.1);
    }
    EXPECT_FALSE(fs::exists(fs::path(movie.string() + ".cut")));
  }
}

TEST(TrackEndsTest, AMovieThatCannotBeReadIsLeftAsItIs) {
  TempDir dir;
  const fs::path junk = dir.path() / "junk.mp4";
  std::ofstream(junk) << "not a movie";
  const auto evened = even_track_ends(junk);
  ASSERT_TRUE(evened);
  EXPECT_FALSE(*evened);
  EXPECT_EQ(fs::file_size(junk), 11u);
}

class TrackEndsFinalizeTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto folder = captures_pending_dir();
    ASSERT_TRUE(folder) << folder.error();
    w_ = *folder;
  }
  fs::path w_;
  shell::HeadlessShell app_;
  VirtualClock clock_;
};

// Segments whose sound ran past their picture (a recorder torn down after it stalled) are joined
// with each segment's tracks ending together: the joined item's do too, and the second segment's
// picture and sound still start together.
TEST_F(TrackEndsFinalizeTest, AJoinedRecordingsTracksEndTogether) {
  const fs::path one = w_ / "one.mp4", two = w_ / "two.mp4";
  make_uneven(one, 2.0, 4.0);
  make_uneven(two, 1.5, 3.5);
  StoppedRecording stopped;
  stopped.target = capture::DisplayTarget{};
  stopped.segments = {one, two};
  stopped.stem = "Recording 2026-01-02 03.04.05";
  stopped.recorded_duration = 4s;
  ParallelSlot slot;
  auto outcome = finalize_recording(w_, stopped, slot, {app_, clock_, {}}, stopped.stem);
  ASSERT_TRUE(std::holds_alternative<FinalizeReady>(outcome));
  const auto merged = std::get<FinalizeReady>(outcome).merged_path;
  const auto ends = probe_track_ends(merged);
  ASSERT_TRUE(ends && ends->video && ends->audio);
  EXPECT_NEAR(*ends->video, 3.5, 0.15);
  EXPECT_LE(std::abs(*ends->video - *ends->audio), 0.1);
}

}  // namespace
}  // namespace quorvane::testing
