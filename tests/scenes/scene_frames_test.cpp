// Frames handed to agents: stored marks cut to a window and thinned, paths that leave the
// library never served, frames cut on demand with their names, and the cap on cue files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "runtime/subprocess.hpp"
#include "scenes/frame_cache.hpp"
#include "scenes/scene_frames.hpp"
#include "scene_fixtures.hpp"

namespace quorvane::testing {
namespace {

using core::SceneMark;
using scenes::SceneFramesQuery;

// Asks for frames of an item and checks which marks come back, in what order and with which paths.
// Stored marks are read from the row, cut to the window, thinned and given absolute paths, while
// requested timestamps are cut from the video into cue files in the same folder and merged in by
// time. store_marks() prepares the row and small text files as frames, so tests of stored marks
// need no video; tests of cue frames use the real greys video and measure the result with ffprobe.
// The last test calls the pruning of cue files directly on a bare folder.
class SceneFramesTest : public SceneStoreTest {
 protected:
  // Stores marks at the given times with frame files 000.jpg, 001.jpg, ... in the item's folder.
  void store_marks(const std::string& id, const std::vector<std::int64_t>& times) {
    // The folder relies on the default hash, "hash-" plus the id; an item given its own sha256
    // would not match it.
    std::filesystem::create_directories(frames_of("hash-" + id));
    std::vector<SceneMark> marks;
    for (std::size_t i = 0; i < times.size(); ++i) {
      const std::string name = fmt::format("{:03}.jpg", i);
      std::ofstream(frames_of("hash-" + id) / name) << "jpeg";
      marks.push_back({times[i], fmt::format("frames/hash-{}/{}", id, name), "scene-change"});
    }
    auto row = core::set_scene_marks(store(), id, core::scene_marks_json(marks), "{}");
    ASSERT_TRUE(row) << row.error().text();
  }

  std::vector<SceneMark> frames(const std::string& id, const SceneFramesQuery& query) {
    auto reply = scenes::scene_frames_reply(store(), id, query);
    EXPECT_TRUE(reply) << reply.error().text();
    return reply ? *reply : std::vector<SceneMark>{};
  }

  static std::vector<std::int64_t> times_of(const std::vector<SceneMark>& marks) {
    std::vector<std::int64_t> times;
    for (const auto& mark : marks) times.push_back(mark.t_ms);
    return times;
  }

  static std::int64_t jpeg_width(const std::string& path) {
    SubprocessOptions probe;
    probe.program = "ffprobe";
    probe.args = {"-v", "error", "-show_entries", "stream=width", "-of", "csv=p=0", path};
    auto done = run(std::move(probe));
    // A failed probe gives -1, which no real width equals, so the comparison in the test fails.
    return done && done->success() ? std::stoll(done->stdout_text) : -1;
  }
};

TEST_F(SceneFramesTest, StoredMarksAreWindowedThinnedAndGivenAbsolutePaths) {
  add_item({.id = "v", .fixture = "", .duration_ms = 10'000, .rel_path = "v.mp4"});
  store_marks("v", {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000});
  using Times = std::vector<std::int64_t>;
  struct Case {
    const char* name;
    SceneFramesQuery query;
    Times times;
  };
  // The window applies before the thinning, and thinning keeps both ends. Three of nine marks are
  // positions 0, 4 and 8, so 0, 4000 and 8000. Between 1000 and 5000 there are five marks, and two
  // of them are the ends. A limit of 0 means no frames, not no limit.
  const Case cases[] = {
      {"everything", {}, {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000}},
      {"inclusive window", {.start_ms = 2000, .end_ms = 5000}, {2000, 3000, 4000, 5000}},
      {"open end", {.start_ms = 7001}, {8000}},
      {"thinned evenly", {.max_frames = 3}, {0, 4000, 8000}},
      {"thinned inside the window", {.start_ms = 1000, .end_ms = 5000, .max_frames = 2}, {1000, 5000}},
      {"more allowed than there are", {.max_frames = 50}, {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000}},
      {"none allowed", {.max_frames = 0}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(times_of(frames("v", c.query)), c.times) << c.name;
  auto all = frames("v", {});
  EXPECT_EQ(all[1].frame_rel_path, (frames_of("hash-v") / "001.jpg").string());
  EXPECT_EQ(all[1].reason, "scene-change");

  // The window up to 1000 holds the marks at 0 and 1000; with the first file gone only the second
  // is served.
  std::filesystem::remove(frames_of("hash-v") / "000.jpg");
  EXPECT_EQ(frames("v", {.end_ms = 1000}).size(), 1u) << "a mark whose frame is gone is left out";
}

TEST_F(SceneFramesTest, StoredPathsOutsideTheLibraryAreNeverServed) {
  add_item({.id = "v", .fixture = "", .duration_ms = 10'000, .rel_path = "v.mp4"});
  std::filesystem::create_directories(frames_of("hash-v"));
  std::ofstream(frames_of("hash-v") / "000.jpg") << "jpeg";
  // The target exists, so marks that point to it are left out for where they lead and not because
  // the file is missing.
  std::ofstream(media_root_.parent_path() / "outside.jpg") << "not a frame";
  // The link's own path lies inside the library; only following it shows that the target is
  // outside.
  std::filesystem::create_symlink(media_root_.parent_path() / "outside.jpg", frames_of("hash-v") / "link.jpg");
  // The times 0 to 5 serve as labels: the times in the reply tell which entries were let through.
  const std::vector<SceneMark> stored = {
      {0, "frames/hash-v/000.jpg", "first-frame"},
      {1, "../outside.jpg", "scene-change"},
      {2, "frames/hash-v/../../../outside.jpg", "scene-change"},
      {3, (media_root_.parent_path() / "outside.jpg").string(), "scene-change"},
      {4, "frames/hash-v/link.jpg", "scene-change"},
      {5, "frames/hash-v/a..jpg", "scene-change"},
  };
  // This file exists inside the folder, yet its mark is not served either: two dots inside a plain
  // file name are enough to leave it out.
  std::ofstream(frames_of("hash-v") / "a..jpg") << "jpeg";
  ASSERT_TRUE(core::set_scene_marks(store(), "v", core::scene_marks_json(stored), "{}"));
  EXPECT_EQ(times_of(frames("v", {})), std::vector<std::int64_t>{0});

  auto unknown = scenes::scene_frames_reply(store(), "nope", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "not found: media item nope not found");
}

TEST_F(SceneFramesTest, OnDemandFramesAreCutNamedAndSortedAfterStoredOnes) {
  add_item({.id = "g", .fixture = "greys.mp4", .duration_ms = 10'000});
  store_marks("g", {0, 2500});
  // The window drops the stored mark at 0 but does not apply to requested times, so the cue at 500
  // stays. The time -5 is dropped and the repeated 2500 is cut once, which leaves two cues and the
  // stored mark at 2500.
  auto marks = frames("g", {.start_ms = 2000, .timestamps_ms = {2500, -5, 500, 2500}, .width = 0});
  ASSERT_EQ(marks.size(), 3u);
  const auto folder = frames_of("hash-g");
  EXPECT_EQ(marks[0], (SceneMark{500, (folder / "cue-000000500-wnat.jpg").string(), "cue"}));
  EXPECT_EQ(marks[1].reason, "scene-change") << "at equal times the stored mark comes first";
  EXPECT_EQ(marks[2], (SceneMark{2500, (folder / "cue-000002500-wnat.jpg").string(), "cue"}));
  EXPECT_EQ(jpeg_width(marks[0].frame_rel_path), 160) << "native size";

  // A window that ends at -1 holds no stored mark, so only the cue is returned. The region's width
  // is cut from 0.5 to the 0.1 left of the right edge, and the name gives it in thousandths as
  // 900_0_100_1000.
  auto cropped = frames("g", {.end_ms = -1, .region = scenes::FrameRegion{0.9, 0, 0.5, 1}, .timestamps_ms = {1000}, .width = 64});
  ASSERT_EQ(cropped.size(), 1u);
  EXPECT_EQ(cropped[0].frame_rel_path, (folder / "cue-000001000-w64-r900_0_100_1000.jpg").string());
  EXPECT_EQ(jpeg_width(cropped[0].frame_rel_path), 64);

  // The video lasts 10 s, so nothing can be cut at 60 s; the request still succeeds.
  auto beyond = frames("g", {.end_ms = -1, .timestamps_ms = {60'000}});
  EXPECT_TRUE(beyond.empty()) << "a time after the end cuts nothing";
}

TEST_F(SceneFramesTest, CueFilesAreCappedOldestFirstSparingTheFreshOnes) {
  TempDir dir;
  const auto folder = dir.path();
  std::vector<std::filesystem::path> cues;
  for (int i = 0; i < 70; ++i) {
    cues.push_back(folder / fmt::format("cue-{:09}-w1280.jpg", i));
    std::ofstream(cues.back()) << "jpeg";
    // Modification times are set one second apart, as files written in a quick loop could share
    // one and leave the order of age open. The second entry is the modification time.
    const struct timespec times[2] = {{1'000'000 + i, 0}, {1'000'000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, cues.back().c_str(), times, 0), 0);
  }
  std::ofstream(folder / "000.jpg") << "stored frame";
  std::ofstream(folder / "cue-note.png") << "not a cue frame";
  // The two oldest were cut again by this request.
  scenes::prune_cue_frames(folder, {cues[0], cues[1]});
  auto left = files_in(folder);
  // The cap of 64 counts cue frames only; the stored frame and the .png come on top.
  EXPECT_EQ(left.size(), 64u + 2);
  for (int i : {0, 1}) EXPECT_TRUE(std::filesystem::exists(cues[i])) << i;
  // Of 70 cues 6 must go. The oldest two are spared as fresh, so the next six, 2 to 7, are removed
  // in their place.
  for (int i = 2; i < 8; ++i) EXPECT_FALSE(std::filesystem::exists(cues[i])) << i;
  for (int i = 8; i < 70; ++i) EXPECT_TRUE(std::filesystem::exists(cues[i])) << i;
  EXPECT_TRUE(std::filesystem::exists(folder / "000.jpg"));
  EXPECT_TRUE(std::filesystem::exists(folder / "cue-note.png"));

  scenes::prune_cue_frames(folder / "missing", {});  // nothing to do
}

}  // namespace
}  // namespace quorvane::testing
