// The editor's commands through the dispatcher: the draft round trip with its argument and
// check errors, cancel_render with and without an item, argument errors of the renders, and a
// render that announces its item and hands it to transcription; the same bodies as the agent
// tools' service, with the tool's own reading of `clips`.
#include "editor/editor_commands.hpp"
#include "editor/editor_tools.hpp"

#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "core/edit_drafts.hpp"
#include "editor_fixture.hpp"
#include "library/library_services.hpp"
#include "support/time_scale.hpp"

namespace quorvane::testing {
namespace {

class EditorCommandsTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    const auto record = editor::subsystem(runtime_);
    record.register_commands(dispatcher_);
    startup::StartContext context{app_, store()};
    record.register_state(context);
  }
};

TEST_F(EditorCommandsTest, SaveEditsAnswersAndStoresTheNormalisedDraftAndGetEditsReadsIt) {
  EXPECT_EQ(invoke("get_edits", R"({"mediaId":"m1"})"), ok("null"));
  const std::string canonical =
      R"({"v":1,"cuts":[0.1,0.5],"deleted":["0.100"],"removedLines":[],"trim":{"l":0.0,"r":1.0},"clips":[]})";
  EXPECT_EQ(invoke("save_edits", R"({"mediaId":"m1","edits":{"v":1,"cuts":[0.5,0.1,0.102],"deleted":["0.100"],)"
                                  R"("removedLines":[],"trim":{"l":0,"r":1},"clips":[],"extra":1}})"),
            ok(canonical));
  EXPECT_EQ(invoke("get_edits", R"({"mediaId":"m1"})"), ok(canonical));

  EXPECT_EQ(invoke("save_edits", R"({"mediaId":"m1","edits":{"v":2,"cuts":[],"deleted":[],"removedLines":[],)"
                                  R"("trim":{"l":0,"r":1},"clips":[]}})"),
            error("invalid edit draft: unsupported edit-set version 2"));
  const auto missing = invoke("save_edits", R"({"mediaId":"m1","edits":{"v":1,"cuts":[],"deleted":[],)"
                                            R"("trim":{"l":0,"r":1},"clips":[]}})");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("invalid args `edits` for command `save_edits`"), std::string::npos) << missing;
  EXPECT_NE(missing.json.find("missing field `removedLines`"), std::string::npos) << missing;
  EXPECT_EQ(invoke("get_edits", R"({"mediaId":"m1"})"), ok(canonical));
  EXPECT_TRUE(library_changes().empty());
}

TEST_F(EditorCommandsTest, CancelRenderWithNothingRunningAnswersFalse) {
  EXPECT_EQ(invoke("cancel_render"), ok("false"));
  EXPECT_EQ(invoke("cancel_render", R"({"mediaId":"m1"})"), ok("false"));
  EXPECT_EQ(invoke("cancel_render", R"({"mediaId":null})"), ok("false"));
}

TEST_F(EditorCommandsTest, RendersRefuseBadArgumentsAndMissingDrafts) {
  const auto no_clips = invoke("stitch_media", "{}");
  EXPECT_FALSE(no_clips.ok);
  EXPECT_NE(no_clips.json.find("`clips`"), std::string::npos) << no_clips;
  const auto no_id = invoke("stitch_media", R"({"clips":[{"inMs":0}]})");
  EXPECT_NE(no_id.json.find("missing field `mediaId`"), std::string::npos) << no_id;
  EXPECT_EQ(invoke("stitch_media", R"({"clips":[]})"), error("stitch needs at least one clip"));
  const auto fraction = invoke("detect_silences", R"({"mediaId":"m1","minMs":0.5})");
  EXPECT_FALSE(fraction.ok);
  EXPECT_NE(fraction.json.find("`minMs`"), std::string::npos) << fraction;
  EXPECT_EQ(invoke("render_edits", R"({"mediaId":"m1"})"), error("no edit draft to render"));
  EXPECT_EQ(invoke("render_timeline", R"({"mediaId":"m1"})"), error("no edit draft for m1"));
  EXPECT_EQ(invoke("media_has_audio", R"({"mediaId":"m1"})"), error("media item m1 not found"));
  EXPECT_TRUE(library_changes().empty());
}

TEST_F(EditorCommandsTest, ARenderAnnouncesTheNewItemAndHandsItToTranscription) {
  std::mutex mutex;
  std::condition_variable queued;
  std::vector<std::string> transcribed;
  app_.state().manage(std::make_shared<library::TranscriptionService>(library::TranscriptionService{
      [&](const std::string& id) {
        std::lock_guard lock(mutex);
        transcribed.push_back(id);
        queued.notify_all();
      }}));
  auto voice = library::import_media_file(store(), EditorClips::get() / "voice.m4a", "import",
                                          {std::string("Voice"), std::nullopt, std::nullopt});
  ASSERT_TRUE(voice);
  ASSERT_TRUE(invoke("save_edits", R"({"mediaId":")" + voice->id +
                                       R"(","edits":{"v":1,"cuts":[],"deleted":[],"removedLines":[],)"
                                       R"("trim":{"l":0,"r":0.5},"clips":[]}})")
                  .ok);
  const auto answer = invoke("render_edits", R"({"mediaId":")" + voice->id + R"("})");
  ASSERT_TRUE(answer.ok) << answer;
  const auto item = nlohmann::json::parse(answer.json);
  EXPECT_EQ(item.at("title"), "Voice (edited)");
  EXPECT_EQ(item.at("source"), "edit");
  EXPECT_EQ(library_changes(), (std::vector<std::string>{"edit"}));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(queued.wait_for(lock, quorvane::testing::scaled(std::chrono::seconds(30)), [&] { return !transcribed.empty(); }));
  EXPECT_EQ(transcribed, (std::vector<std::string>{item.at("id").get<std::string>()}));
}

TEST_F(EditorCommandsTest, TheToolServiceAnswersDraftsRendersAndReadsStitchClipsItsOwnWay) {
  auto tools = app_.state().get<editor::EditorTools>();
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->get_edits("m1").value_or("error"), nullptr);

  const std::vector<std::pair<std::string, std::string>> stitch_cases = {
      {"[]", "missing arg: clips"},
      {"{}", "missing arg: clips"},
      {R"({"clips":null})", "bad clips arg: invalid type: null, expected a sequence"},
      {R"({"clips":[{"inMs":0}]})", "bad clips arg: missing field `mediaId`"},
      {R"({"clips":[]})", "stitch needs at least one clip"},
  };
  for (const auto& [arguments, message] : stitch_cases) {
    auto answer = tools->stitch_media(nlohmann::json::parse(arguments));
    EXPECT_EQ(answer ? answer->dump() : answer.error(), message) << arguments;
  }

  auto voice = library::import_media_file(store(), EditorClips::get() / "voice.m4a", "import",
                                          {std::string("Voice"), std::nullopt, std::nullopt});
  ASSERT_TRUE(voice);
  EXPECT_EQ(tools->render_edits(voice->id).error(), "no edit draft to render");
  core::EditSet draft;
  draft.trim.r = 0.5;
  ASSERT_TRUE(core::save_edit_set(store(), voice->id, draft));
  EXPECT_EQ(tools->get_edits(voice->id).value_or("error"), core::edit_set_json(draft));
  auto rendered = tools->render_edits(voice->id);
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_EQ(rendered->at("title"), "Voice (edited)");
  EXPECT_EQ(library_changes(), (std::vector<std::string>{"edit"}));
}

}  // namespace
}  // namespace quorvane::testing
