// The `detect_scenes` command through the real dispatcher, and detections started through the
// service the subsystem registers.
#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "scenes/scene_commands.hpp"
#include "scenes/scene_inflight.hpp"
#include "scenes/scene_service.hpp"
#include "scenes/subsystem.hpp"
#include "scene_fixtures.hpp"
#include "support/log_capture.hpp"

namespace quorvane::testing {
namespace {

// Drives scene detection from its two entry points, the command's reply text and the background
// service's log, and then checks what reached the scene_marks table. Commands go by name through
// the dispatcher; the service is fetched from the app state once the subsystem record has
// registered it there, and its work must be waited for before the log is read. Both paths share a
// set of in-flight keys, one per content hash. That set is not tied to a test's store, so a test
// that inserts a key also removes it.
class SceneCommandTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    scenes::register_scene_commands(dispatcher_);
  }

  void add_item(const SceneItem& item) { add_scene_item(store(), item); }
};

TEST_F(SceneCommandTest, AnswersInEachOfItsShapes) {
  add_item({.id = "still", .fixture = "still.mp4", .duration_ms = 4'000});
  add_item({.id = "audio", .fixture = "tone.m4a", .duration_ms = 1'000, .kind = "audio"});
  // With an empty fixture no file is copied, so this row points at a missing gone.mp4.
  add_item({.id = "gone", .fixture = "", .duration_ms = 1'000, .rel_path = "gone.mp4"});

  // The body itself for the one shape that runs ffmpeg: on a loaded machine it can outlast the
  // fixture's wait for an answer.
  auto detected = scenes::detect_scenes_reply(store(), "still");
  ASSERT_TRUE(detected) << detected.error();
  EXPECT_EQ(detected->dump(),
            R"({"mediaId":"still","marks":[{"tMs":0,"frameRelPath":"frames/hash-still/000.jpg","reason":"first-frame"}],)"
            R"("alreadyRunning":false})");
  // Nothing to detect is a normal answer, not an error: the marks are empty and an extra
  // "detected":false appears, which the successful reply above lacks. An audio item and a missing
  // file give the same shape.
  EXPECT_EQ(invoke("detect_scenes", R"({"mediaId":"audio"})"),
            ok(R"({"mediaId":"audio","marks":[],"alreadyRunning":false,"detected":false})"));
  EXPECT_EQ(invoke("detect_scenes", R"({"mediaId":"gone"})"),
            ok(R"({"mediaId":"gone","marks":[],"alreadyRunning":false,"detected":false})"));
  EXPECT_EQ(invoke("detect_scenes", R"({"mediaId":"nope"})"), error("media item nope not found"));
  EXPECT_EQ(invoke("detect_scenes", "{}"),
            error("invalid args `mediaId` for command `detect_scenes`: command detect_scenes missing required key mediaId"));
  // Only "still" left a row; the answers without a detection and the errors stored nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scene_marks"), 1);
}

TEST_F(SceneCommandTest, ARunningDetectionOfTheSameContentIsNotDoubled) {
  add_item({.id = "one", .fixture = "", .duration_ms = 1'000, .sha256 = "shared", .rel_path = "one.mp4"});
  add_item({.id = "two", .fixture = "", .duration_ms = 1'000, .sha256 = "shared", .rel_path = "two.mp4"});
  // Holding the key by hand stands in for a run on item "one". Item "two" is then reported as
  // running because it has the same hash, whatever its id.
  ASSERT_TRUE(scenes::scene_inflight_insert("shared"));
  EXPECT_EQ(invoke("detect_scenes", R"({"mediaId":"two"})"), ok(R"({"mediaId":"two","marks":[],"alreadyRunning":true})"));

  LogCapture log;
  auto record = scenes::subsystem(runtime_);
  startup::StartContext context{app_, store()};
  // The service can be fetched from the app state only after this call.
  record.register_state(context);
  auto service = app_.state().get<scenes::SceneDetectionService>();
  ASSERT_TRUE(service);
  service->spawn_scene_detection("one");
  runtime_.wait_idle();
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[scene] one: detection already in flight for this content — not starting a second run\n"});

  scenes::scene_inflight_remove("shared");
  EXPECT_EQ(invoke("detect_scenes", R"({"mediaId":"two"})"),
            ok(R"({"mediaId":"two","marks":[],"alreadyRunning":false,"detected":false})"))
      << "the key is free again";
  // The insert succeeds only if the key is absent, so this shows that even a run that detected
  // nothing released it.
  EXPECT_TRUE(scenes::scene_inflight_insert("shared")) << "the command let go of the key";
  scenes::scene_inflight_remove("shared");
}

TEST_F(SceneCommandTest, TheServiceDetectsInTheBackgroundAndLogsTheOutcome) {
  add_item({.id = "greys", .fixture = "greys.mp4", .duration_ms = 10'000});
  add_item({.id = "audio", .fixture = "tone.m4a", .duration_ms = 1'000, .kind = "audio"});
  // The video itself exists as bad-still.mp4, so the failure comes from the hash alone.
  add_item({.id = "bad", .fixture = "still.mp4", .duration_ms = 4'000, .sha256 = ".."});
  auto record = scenes::subsystem(runtime_);
  startup::StartContext context{app_, store()};
  record.register_state(context);
  auto service = app_.state().get<scenes::SceneDetectionService>();
  ASSERT_TRUE(service);

  LogCapture log;
  for (const char* id : {"greys", "audio", "nope", "bad"}) {
    service->spawn_scene_detection(id);
    // Waiting after each spawn keeps the runs one after another, so the log lines come in the
    // order of the ids.
    runtime_.wait_idle();
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << "an audio item and an unknown id are passed over silently";
  EXPECT_EQ(lines[0], "[scene] greys: 10 scene mark(s)\n");
  EXPECT_EQ(lines[1], "[scene] bad: scene detection failed: io: content hash .. is not a plain file name\n");
  // The ten marks are held in one row per media item, not one row per mark.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scene_marks WHERE media_id = 'greys'"), 1);
  EXPECT_TRUE(scenes::scene_inflight_insert("hash-greys")) << "the key was let go";
  scenes::scene_inflight_remove("hash-greys");
}

}  // namespace
}  // namespace quorvane::testing
