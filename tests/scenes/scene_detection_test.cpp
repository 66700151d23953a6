// Detections on generated videos in a real library: which strategy the pictures lead to, which
// marks survive the near-duplicate filter, the frame folder, the stored row, and the items that
// are left alone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "scenes/scene_detection.hpp"
#include "scene_fixtures.hpp"
#include "support/log_capture.hpp"

namespace quorvane::testing {
namespace {

using core::SceneMark;

// Runs whole detections against a temporary library and compares the stored row with the files on
// disk. Each test places items, calls scenes::detect_scene_marks directly or through detect(), and
// then looks at the parsed marks, the recorded params and the frame folder named after the content
// hash. A result has three outcomes that the tests keep apart: an error, success without a row
// when there is nothing to detect, and a stored row, whose list of marks may still be empty.
class SceneDetectionTest : public SceneStoreTest {
 protected:
  // The stored row's marks and params.
  std::pair<std::vector<SceneMark>, nlohmann::json> detect(const std::string& id) {
    auto row = scenes::detect_scene_marks(store(), id);
    EXPECT_TRUE(row) << row.error().text();
    // The outer result tells an error from success, the inner optional tells whether a row was
    // made. ASSERT macros return void and cannot be used in this helper, so it records a failure
    // and returns empty values.
    if (!row || !*row) {
      ADD_FAILURE() << "nothing detected";
      return {};
    }
    EXPECT_EQ((*row)->media_id, id);
    EXPECT_FALSE((*row)->created_at.empty());
    return {core::parse_scene_marks((*row)->marks_json), nlohmann::json::parse((*row)->params_json.value_or("null"))};
  }

  static std::vector<std::int64_t> times_of(const std::vector<SceneMark>& marks) {
    std::vector<std::int64_t> times;
    for (const auto& mark : marks) times.push_back(mark.t_ms);
    return times;
  }
};

TEST_F(SceneDetectionTest, ChangingPicturesGiveSceneChangeMarksWithOneFrameEach) {
  add_item({.id = "greys", .fixture = "greys.mp4", .duration_ms = 10'000});
  auto [marks, params] = detect("greys");
  EXPECT_EQ(times_of(marks), (std::vector<std::int64_t>{0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000}));
  ASSERT_EQ(marks.size(), 10u);
  EXPECT_EQ(marks[0].reason, "first-frame");
  for (std::size_t i = 1; i < marks.size(); ++i) EXPECT_EQ(marks[i].reason, "scene-change");
  // The file number is the mark's position in the kept list, padded to three digits, not its time:
  // the fourth mark, at 3000 ms, is 003.jpg.
  EXPECT_EQ(marks[3].frame_rel_path, "frames/hash-greys/003.jpg");
  // Both sides are parsed JSON, so key order and spacing do not matter here.
  EXPECT_EQ(params, nlohmann::json::parse(R"({"budget":10,"candidates":10,"dedupDelta":2.0,"strategy":"scene-change",
                                                "threshold":0.2,"width":512})"));
  auto files = files_in(frames_of("hash-greys"));
  ASSERT_EQ(files.size(), 10u);
  EXPECT_EQ(files.front(), "000.jpg");
  EXPECT_EQ(files.back(), "009.jpg");
  EXPECT_GT(std::filesystem::file_size(frames_of("hash-greys") / "009.jpg"), 0u);
}

TEST_F(SceneDetectionTest, AFadeWithoutSceneChangesGetsUniformMarksAllKept) {
  add_item({.id = "fade", .fixture = "fade.mp4", .duration_ms = 6'000});
  auto [marks, params] = detect("fade");
  // The 6 s duration gives a budget of 6, so the times are 6000 / 6 = 1000 ms apart. They start at
  // 0 and stop one step before the end, where there would be no frame to cut.
  EXPECT_EQ(times_of(marks), (std::vector<std::int64_t>{0, 1000, 2000, 3000, 4000, 5000}));
  EXPECT_EQ(marks.front().reason, "first-frame");
  EXPECT_EQ(marks.back().reason, "uniform");
  EXPECT_EQ(params["strategy"], "uniform");
  EXPECT_EQ(params["candidates"], 6);
  EXPECT_EQ(params["budget"], 6);
}

TEST_F(SceneDetectionTest, AStillPictureKeepsOnlyItsFirstFrame) {
  add_item({.id = "still", .fixture = "still.mp4", .duration_ms = 4'000});
  auto [marks, params] = detect("still");
  // The times 0, 1000, 2000 and 3000 all show the same grey, so the last three are dropped against
  // the first.
  EXPECT_EQ(marks, (std::vector<SceneMark>{{0, "frames/hash-still/000.jpg", "first-frame"}}));
  EXPECT_EQ(params["strategy"], "uniform");
  EXPECT_EQ(params["candidates"], 4) << "four uniform times, three of them near-duplicates";
  // Frames cut for dropped candidates do not stay in the folder.
  EXPECT_EQ(files_in(frames_of("hash-still")), std::vector<std::string>{"000.jpg"});
}

TEST_F(SceneDetectionTest, WithoutADurationTheCapIsUsedLoggedAndRecordedAsNull) {
  add_item({.id = "nodur", .fixture = "greys.mp4", .duration_ms = std::nullopt});
  add_item({.id = "nostill", .fixture = "still.mp4", .duration_ms = std::nullopt});
  LogCapture log;
  auto [marks, params] = detect("nodur");
  EXPECT_EQ(marks.size(), 10u);
  // The cap of 100 steers the run, but the row records null, so a reader can tell that no duration
  // was known.
  EXPECT_TRUE(params["budget"].is_null());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[scene] " + (media_root_ / "nodur-greys.mp4").string() +
                          ": no usable duration — budgeting at the 100-mark cap\n");

  // Too few candidates of either kind and no duration to spread times over: an empty set.
  auto [none, none_params] = detect("nostill");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none_params, nlohmann::json::parse(R"({"budget":null,"candidates":0,"dedupDelta":2.0,"strategy":"uniform",
                                                     "threshold":0.2,"width":512})"));
  // An empty outcome is still a finished detection: the folder is made and a row with "[]" is
  // stored, unlike items that are passed over, which get no row.
  EXPECT_TRUE(std::filesystem::is_directory(frames_of("hash-nostill")));
  EXPECT_TRUE(files_in(frames_of("hash-nostill")).empty());
  EXPECT_EQ(text("SELECT marks_json FROM scene_marks WHERE media_id = 'nostill'"), "[]");
}

TEST_F(SceneDetectionTest, ARerunRebuildsTheFolderAndReplacesTheRow) {
  add_item({.id = "still", .fixture = "still.mp4", .duration_ms = 4'000});
  detect("still");
  // Two files the next run does not produce: an on-demand cue frame and a numbered frame beyond
  // the new set. Both must go when the folder is rebuilt.
  std::ofstream(frames_of("hash-still") / "cue-000000100-w1280.jpg") << "x";
  std::ofstream(frames_of("hash-still") / "007.jpg") << "x";
  // The old date makes the replacement visible even when both runs fall within the same second.
  exec("UPDATE scene_marks SET created_at = '2000-01-01 00:00:00', marks_json = 'old'");
  detect("still");
  EXPECT_EQ(files_in(frames_of("hash-still")), std::vector<std::string>{"000.jpg"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM scene_marks"), 1);
  EXPECT_NE(text("SELECT created_at FROM scene_marks"), "2000-01-01 00:00:00");
}

// Quitting stops a run between its ffmpeg passes; what an earlier run stored stays whole.
TEST_F(SceneDetectionTest, AStoppedRunKeepsTheEarlierMarksAndFrames) {
  add_item({.id = "still", .fixture = "still.mp4", .duration_ms = 4'000});
  detect("still");
  const auto stored = text("SELECT marks_json FROM scene_marks");
  std::stop_source quitting;
  // The stop is requested before the run starts, so the outcome does not depend on timing.
  quitting.request_stop();
  auto stopped = scenes::detect_scene_marks(store(), "still", quitting.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "io: scene detection stopped: the app is quitting");
  // A stopped run must leave both the row and the folder as they were; changing only one would
  // leave marks that point at missing frames.
  EXPECT_EQ(text("SELECT marks_json FROM scene_marks"), stored);
  EXPECT_EQ(files_in(frames_of("hash-still")), std::vector<std::string>{"000.jpg"});
}

TEST_F(SceneDetectionTest, ItemsWithoutAPictureToDetectAreLeftAlone) {
  add_item({.id = "audio", .fixture = "tone.m4a", .duration_ms = 1'000, .kind = "audio"});
  add_item({.id = "gone", .fixture = "", .duration_ms = 1'000, .rel_path = "missing.mp4"});
  // This file is a good video, so only the capital letter in the kind keeps it out: the kind is
  // compared case-sensitively.
  add_item({.id = "Video", .fixture = "still.mp4", .duration_ms = 4'000, .kind = "Video"});
  // A frame folder from earlier, for an item whose video is now missing. The run has to give up
  // before it empties the folder, or the old frame would be lost.
  std::filesystem::create_directories(frames_of("hash-gone"));
  std::ofstream(frames_of("hash-gone") / "000.jpg") << "kept";
  for (const char* id : {"audio", "gone", "Video"}) {
    auto row = scenes::detect_scene_marks(store(), id);
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_FALSE(row->has_value()) << id;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM scene_marks"), 0);
  EXPECT_EQ(files_in(frames_of("hash-gone")), std::vector<std::string>{"000.jpg"});

  // An id without a row is an error, while the items above succeed with an empty optional.
  auto unknown = scenes::detect_scene_marks(store(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "not found: media item nope not found");
}

// Both values come from a database other programs write: neither may steer the detection (or
// the folder it empties) outside the library.
TEST_F(SceneDetectionTest, StoredPathsThatLeaveTheLibraryAreRefused) {
  TempDir outside;
  std::filesystem::copy_file(videos() / "still.mp4", outside / "secret.mp4");
  // The relative path climbs out of the media root with ".." parts to a video that really exists,
  // so the refusal is not due to a missing file.
  add_item({.id = "escape", .fixture = "", .duration_ms = 4'000,
            .rel_path = (outside / "secret.mp4").lexically_relative(media_root_).string()});
  auto escaped = scenes::detect_scene_marks(store(), "escape");
  ASSERT_TRUE(escaped) << escaped.error().text();
  EXPECT_FALSE(escaped->has_value()) << "a file outside the library counts as missing";

  // The hash names the folder that a run empties. With "..", frames/.. is the media root itself,
  // and this file would be deleted.
  std::ofstream(media_root_ / "keep.txt") << "user's file";
  for (const char* sha : {"..", "", "a/../..", "."}) {
    // Each round reuses the id "hash", so the previous row has to go first.
    exec("DELETE FROM media_items");
    add_item({.id = "hash", .fixture = "", .duration_ms = 4'000, .sha256 = sha, .rel_path = "still.mp4"});
    // The video is present in each round, so the error can only come from the hash. Overwriting is
    // needed from the second round on, as copy_file fails on an existing target by default.
    std::filesystem::copy_file(videos() / "still.mp4", media_root_ / "still.mp4",
                               std::filesystem::copy_options::overwrite_existing);
    auto refused = scenes::detect_scene_marks(store(), "hash");
    ASSERT_FALSE(refused) << sha;
    EXPECT_EQ(refused.error().kind(), core::CoreError::Kind::Io) << sha;
    EXPECT_TRUE(std::filesystem::exists(media_root_ / "keep.txt")) << sha;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM scene_marks"), 0);
}

}  // namespace
}  // namespace quorvane::testing
