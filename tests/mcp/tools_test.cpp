// The tools through the dispatcher, on a real store in a temporary home with the media the build
// generates: argument order and refusals, the library tools, notes, transcripts, search, and the
// tools whose subsystems this build lacks.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <limits>

#include "commands/command_fixture.hpp"
#include "core/edit_drafts.hpp"
#include "core/media_lifecycle.hpp"
#include "core/transcript_jobs.hpp"
#include "core/transcripts.hpp"
#include "editor/editor_tools.hpp"
#include "editor/render_runner.hpp"
#include "mcp/tool_dispatch.hpp"
#include "mcp/tool_services.hpp"
#include "recording/recording_tools.hpp"
#include "scenes/scene_service.hpp"
#include "share/share_tools.hpp"
#include "support/log_capture.hpp"

namespace quorvane::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kMedia = QUORVANE_MEDIA_FIXTURE_DIR;

class ToolsTest : public testing::CommandTest {
 protected:
  Result<json> call(std::string_view name, const json& arguments = json::object()) {
    return call_mcp_tool(tools_, name, arguments);
  }
  json ok(std::string_view name, const json& arguments = json::object()) {
    auto outcome = call(name, arguments);
    EXPECT_TRUE(outcome) << name << ": " << outcome.error();
    return outcome ? *outcome : json();
  }
  std::string error(std::string_view name, const json& arguments = json::object()) {
    auto outcome = call(name, arguments);
    EXPECT_FALSE(outcome) << name << " answered " << outcome->dump();
    return outcome ? std::string() : outcome.error();
  }
  std::string import_clip() {
    auto items = ok("import_media", json{{"paths", {(kMedia / "clip.mp4").string()}}});
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? std::string() : items[0]["id"].get<std::string>();
  }

  ToolContext tools_{app_, runtime_};
};

TEST_F(ToolsTest, NamesMatchExactlyAndArgumentsAreReadInOrder) {
  for (const char* name : {"Get_media", " get_media", "get_media ", ""}) {
    EXPECT_EQ(error(name, json{{"mediaId", "x"}}), std::string("unknown tool: ") + name);
  }
  for (const json& arguments : {json::array(), json("text"), json(nullptr)}) {
    EXPECT_TRUE(ok("list_media", arguments).is_array());
    EXPECT_EQ(error("get_media", arguments), "missing required argument: mediaId (required: mediaId)");
  }
  EXPECT_EQ(error("rename_media"), "missing required argument: title");
  EXPECT_EQ(error("add_note", json{{"offsetMs", 1500.0}}), "missing required argument: offsetMs");
  EXPECT_EQ(error("add_note", json{{"offsetMs", 1}}), "missing required argument: text");
  EXPECT_EQ(error("add_note", json{{"offsetMs", 1}, {"text", "t"}}), "missing required argument: mediaId (required: mediaId)");
  EXPECT_EQ(error("search_media", json{{"limit", 3}}), "missing required argument: query");
  EXPECT_EQ(error("import_media", json{{"paths", {"/a.mp4", 3}}}), "missing required argument: paths (array of absolute paths)");
  EXPECT_EQ(error("stitch_media"), "missing arg: clips");
  EXPECT_TRUE(ok("get_media", json{{"mediaId", "none"}, {"foo", 1}}).is_null());
}

TEST_F(ToolsTest, StoreInfoNamesItsMembersSorted) {
  const json info = ok("store_info");
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"build_sha", "checkout_path", "db_path", "device_id", "mcp_url",
                                            "media_count", "media_root", "sidecar_url"}));
  // The fixture's own store: a reply that named another library's files would still sort.
  EXPECT_EQ(info["db_path"], db_path_.string());
  EXPECT_EQ(info["media_root"], media_root_.string());
  EXPECT_EQ(info["mcp_url"], "http://127.0.0.1:4320/mcp");
  EXPECT_EQ(info["sidecar_url"], "http://127.0.0.1:4319/");
  EXPECT_EQ(info["media_count"], 0);
  EXPECT_EQ(info["build_sha"].get<std::string>().size(), 7u);
}

TEST_F(ToolsTest, ImportTakesOnlyAbsolutePathsOfMediaFiles) {
  testing::LogCapture log;
  const fs::path text_file = home_.root() / "notes.txt";
  { std::ofstream(text_file) << "secret"; }
  const fs::path disguised = home_.root() / "key.mp4";
  fs::create_symlink(text_file, disguised);
  const std::vector<std::string> refused = {"clip.mp4", text_file.string(), disguised.string(),
                                            (home_.root() / "missing.mp4").string(), home_.root().string()};
  std::vector<std::string> paths = refused;
  paths.push_back((kMedia / "clip.mp4").string());
  const json items = ok("import_media", json{{"paths", paths}});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["kind"], "video");
  EXPECT_EQ(items[0].begin().key(), "createdAt") << "keys in byte order";
  std::size_t failures = 0;
  for (const auto& line : log.lines()) failures += line.starts_with("quorvane: import failed for ");
  EXPECT_EQ(failures, refused.size());
  EXPECT_EQ(library_changes(), std::vector<std::string>{"import"});
  EXPECT_TRUE(ok("import_media", json{{"paths", json::array()}}).empty());
}

TEST_F(ToolsTest, ItemLifecycleThroughCopyTokens) {
  const std::string id = import_clip();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(ok("get_media", json{{"mediaId", "QO_CLIP_ID:" + id + "@500"}})["id"], id);
  EXPECT_EQ(ok("rename_media", json{{"mediaId", id}, {"title", " Demo "}})["title"], " Demo ");
  EXPECT_EQ(ok("trash_media", json{{"mediaId", "QO_TASK_ID:" + id + "/t1@5"}}), json({{"trashed", true}}));
  EXPECT_TRUE(ok("get_media", json{{"mediaId", id}}).is_null());
  const json trashed = ok("list_trashed");
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_TRUE(trashed[0].contains("deletedAt"));
  EXPECT_EQ(ok("restore_media", json{{"id", id}}), json({{"restored", true}}));
  EXPECT_EQ(ok("empty_trash"), json::parse(R"({"deleted":0,"failed":[]})"));
  EXPECT_EQ(ok("play_media", json{{"mediaId", id}, {"atMs", 1500.0}}), json({{"opened", true}}));
  EXPECT_EQ(ok("delete_media_forever", json{{"mediaId", id}}), json({{"deleted", true}}));
  EXPECT_EQ(library_changes(), (std::vector<std::string>{"import", "rename", "trash", "restore", "delete", "delete"}));
  EXPECT_TRUE(error("trash_media", json{{"mediaId", id}}).find("not found") != std::string::npos);
}

TEST_F(ToolsTest, TtlDaysMustBeWholeDays) {
  const std::string missing =
      "share_media needs ttlDays — confirm the link lifetime with the user before sharing: a number of days, or 0 "
      "to keep the link until they revoke it.";
  const std::string not_whole = "ttlDays must be a whole number of days (0 = keep until revoked).";
  const std::string negative =
      "ttlDays can't be negative — give a number of days, or 0 to keep the link until the user revokes it.";
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"mediaId", "m"}}, missing},
      {json{{"mediaId", "m"}, {"ttlDays", "7"}}, not_whole},
      {json{{"mediaId", "m"}, {"ttlDays", -3}}, negative},
      {json{{"mediaId", "m"}, {"ttlDays", -0.5}}, negative},
      {json{{"ttlDays", 7}}, "missing required argument: mediaId (required: mediaId)"},
      {json{{"mediaId", "m"}, {"ttlDays", 7}}, "share_media is not available in this build"},
  };
  for (const auto& [arguments, expected] : cases) EXPECT_EQ(error("share_media", arguments), expected) << arguments.dump();

  // What reaches the share body: fractions cut toward zero, counts past 64 bits saturated.
  std::vector<std::int64_t> passed;
  app_.state().manage(std::make_shared<share::ShareTools>(share::ShareTools{
      .share_media = [&](std::string_view, std::int64_t days) -> share::ShareTools::Reply {
        passed.push_back(days);
        return nlohmann::ordered_json::object();
      }}));
  for (const json& days : {json(7.9), json(7.0), json(0), json(-0.0), json(18446744073709551615u), json(1e308)}) {
    EXPECT_TRUE(ok("share_media", json{{"mediaId", "m"}, {"ttlDays", days}}).is_object()) << days.dump();
  }
  constexpr auto most = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(passed, (std::vector<std::int64_t>{7, 7, 0, 0, most, most}));
}

TEST_F(ToolsTest, ToolsOfAbsentSubsystemsSaySoAfterTheirArguments) {
  const std::vector<std::pair<std::string, json>> absent = {
      {"revoke_share", {{"mediaId", "m"}}},      {"add_shared_link", {{"url", "https://x"}}},
      {"import_from_url", {{"url", "https://x"}}}, {"list_url_imports", {}},
      {"cancel_url_import", {{"jobId", "j"}}},   {"capture_status", {}},
      {"capture_start", {}},                     {"capture_stop", {}},
      {"capture_pause", {}},                     {"capture_resume", {}},
      {"capture_cancel", {}},                    {"add_recording_note", {{"text", "t"}}},
      {"transcribe_media", {{"mediaId", "m"}}},  {"get_console_logs", {{"mediaId", "m"}}},
      {"get_network_requests", {{"mediaId", "m"}}}, {"list_cameras", {}},
      {"detect_scenes", {{"mediaId", "m"}}},     {"get_edits", {{"mediaId", "m"}}},
  };
  for (const auto& [tool, arguments] : absent) {
    EXPECT_EQ(error(tool, arguments), tool + " is not available in this build");
  }
  EXPECT_EQ(error("capture_start", json{{"displayId", "1"}}), "displayId must be a u32");
  EXPECT_EQ(error("capture_start", json{{"windowId", -1}}), "windowId must be a u32");
  EXPECT_TRUE(error("capture_start", json{{"region", json{{"x", 0}}}}).starts_with("bad region: "));
  EXPECT_EQ(error("capture_start", json{{"region", nullptr}}), "capture_start is not available in this build");
  EXPECT_EQ(error("add_recording_note"), "missing required argument: text");
  EXPECT_EQ(error("cancel_url_import"), "missing required argument: jobId");
}

// What the tools add around recording control (argument reading, the DevTools warning, a stop's
// item or text) against a recorder that answers as told; the session itself is tested on its own.
TEST_F(ToolsTest, RecordingToolsAroundTheRecorder) {
  auto recorder = std::make_shared<recording::RecordingTools>();
  std::optional<recording::StartArgs> started;
  std::uint64_t last_poll = 0;
  Result<nlohmann::ordered_json> stop = fail("not recording");
  recorder->capture_start = [&](const recording::StartArgs& args) -> Status {
    started = args;
    return {};
  };
  recorder->last_extension_poll_ms = [&] { return last_poll; };
  recorder->stop_and_import = [&] { return stop; };
  recorder->note_live = [](const std::string& text, const std::string& source) -> Status {
    return fail(text + " from " + source);
  };
  app_.state().manage(recorder);

  const auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
  const json window = {{"captureDevtools", true}, {"mode", "window"}, {"windowId", 42}};
  last_poll = now_ms - 60'000;
  EXPECT_EQ(ok("capture_start", window),
            json::parse(R"({"devtoolsWarning":"extension has not polled recently — telemetry may not arrive","recording":true})"));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->windowId, 42u);
  EXPECT_EQ(started->mode, "window");
  last_poll = now_ms - 10'000;
  EXPECT_EQ(ok("capture_start", window), json({{"recording", true}}));
  EXPECT_EQ(ok("capture_start", json{{"region", {{"x", 0.1}, {"y", 0.2}, {"width", 0.5}, {"height", 0.5}}}}),
            json({{"recording", true}}));
  ASSERT_TRUE(started->region);
  EXPECT_EQ((std::array{started->region->x, started->region->y, started->region->width, started->region->height}),
            (std::array{0.1, 0.2, 0.5, 0.5}));
  // The screen-sharing dialog shared display 2 though display 1 was asked: the reply names the
  // display recorded.
  recorder->capture_status = []() -> Result<nlohmann::ordered_json> {
    return nlohmann::ordered_json{{"recording", true},
                                  {"target", {{"mode", "display"}, {"displayId", 2}, {"region", nullptr}}}};
  };
  EXPECT_EQ(ok("capture_start", json{{"displayId", 1}}), json({{"displayId", 2}, {"recording", true}}));
  EXPECT_EQ(started->displayId, 1u);

  EXPECT_EQ(error("capture_stop"), "not recording");
  stop = nlohmann::ordered_json{{"id", "new"}, {"createdAt", "t"}};
  EXPECT_EQ(ok("capture_stop").dump(), R"({"createdAt":"t","id":"new"})");

  EXPECT_EQ(error("add_recording_note", json{{"text", "hi"}, {"source", 3}}), "hi from extension");
  EXPECT_EQ(error("add_recording_note", json{{"text", "hi"}, {"source", "app"}}), "hi from app");
}

TEST_F(ToolsTest, NotesAndTranscripts) {
  const std::string id = import_clip();
  const json note = ok("add_note", json{{"mediaId", id}, {"offsetMs", -5}, {"text", "before the start"}});
  EXPECT_EQ(note["offsetMs"], -5);
  EXPECT_EQ(note["source"], "extension");
  ok("add_note", json{{"mediaId", id}, {"offsetMs", 1500}, {"text", "later"}});
  const json notes = ok("get_notes", json{{"mediaId", id}});
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1]["text"], "later");
  // An item that is not there, or is in the trash, takes no notes.
  EXPECT_EQ(error("add_note", json{{"mediaId", "no-such-item"}, {"offsetMs", 0}, {"text", "lost"}}),
            "not found: media item no-such-item not found");

  EXPECT_TRUE(ok("get_transcript", json{{"mediaId", "nothing"}}).is_null());
  ASSERT_TRUE(std::holds_alternative<core::Claimed>(core::claim_transcription_job(*store_, id)));
  EXPECT_EQ(ok("get_transcript", json{{"mediaId", id}}), json::parse(R"({"attempt":1,"mediaId":")" + id +
                                                                      R"(","status":"queued"})"));

  const std::string segments =
      R"([{"startMs":0,"endMs":2000,"text":"hello"},{"startMs":100000,"endMs":110000,"text":"middle"},)"
      R"({"startMs":200000,"endMs":210000,"text":"end"}])";
  auto saved = core::save_transcript(*store_, core::NewTranscript{id, "en", "hello middle end", segments, "test", {}});
  ASSERT_TRUE(saved) << saved.error().text();
  const json windowed = ok("get_transcript", json{{"mediaId", "QO_CHAPTER_ID:" + id + "/c1@125000"}, {"format", "text"}});
  EXPECT_EQ(windowed["text"], "middle");
  EXPECT_EQ(windowed["totalSegments"], 3);
  EXPECT_EQ(windowed["window"], json::parse(R"({"endMs":155000,"startMs":95000})"));
  EXPECT_EQ(ok("get_transcript", json{{"mediaId", id}})["segments"].size(), 3u);

  const json hits = ok("search_media", json{{"query", "middle"}, {"limit", 10.0}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["item"]["id"], id);
  EXPECT_TRUE(hits[0].contains("snippetMarked"));
  // A NUL separates words as a space does.
  for (const std::string& query : {std::string("mid\0dle", 7), std::string("middle\0", 7), std::string("\0middle", 7)}) {
    const json found = ok("search_media", json{{"query", query}, {"limit", 10.0}});
    EXPECT_TRUE(found.is_array()) << found.dump();
  }
  EXPECT_EQ(ok("search_media", json{{"query", std::string("middle\0", 7)}, {"limit", 10.0}}).size(), 1u);

  ASSERT_TRUE(core::trash_media_item(*store_, id));
  EXPECT_EQ(error("add_note", json{{"mediaId", id}, {"offsetMs", 0}, {"text", "binned"}}),
            "not found: media item " + id + " not found");
}

TEST_F(ToolsTest, EditorAndSceneToolsThroughTheirServices) {
  const std::string id = import_clip();
  app_.state().manage(std::make_shared<editor::RenderChildren>());
  app_.state().manage(std::make_shared<editor::EditorTools>(editor::editor_tools(app_, runtime_)));
  EXPECT_TRUE(ok("get_edits", json{{"mediaId", "QO_CLIP_ID:" + id}}).is_null());
  EXPECT_FALSE(error("render_edits", json{{"mediaId", id}}).empty());
  EXPECT_TRUE(error("stitch_media", json{{"clips", nullptr}}).starts_with("bad clips arg: "));

  // A draft that keeps the first half of the 2 s clip renders through the tool into a new item.
  auto draft = read_strict<core::EditSet>(
      R"({"v":1,"cuts":[0.5],"deleted":["0.500"],"removedLines":[],"trim":{"l":0,"r":1},"clips":[]})");
  ASSERT_TRUE(draft) << draft.error();
  ASSERT_TRUE(core::save_edit_set(*store_, id, *draft));
  EXPECT_EQ(ok("get_edits", json{{"mediaId", id}})["deleted"], json::array({"0.500"}));
  const json rendered = ok("render_edits", json{{"mediaId", "QO_CLIP_ID:" + id}});
  ASSERT_TRUE(rendered.contains("id")) << rendered.dump();
  EXPECT_NE(rendered["id"], id);
  EXPECT_TRUE(rendered["title"].get<std::string>().ends_with(" (edited)")) << rendered.dump();
  EXPECT_EQ(ok("get_media", json{{"mediaId", rendered["id"]}})["id"], rendered["id"]);

  auto scenes = std::make_shared<scenes::SceneTools>();
  scenes::SceneFramesQuery asked;
  scenes->scene_frames = [&asked](std::string_view, const scenes::SceneFramesQuery& query) {
    asked = query;
    return Result<std::vector<core::SceneMark>>(std::vector<core::SceneMark>{{1000, "/frames/a.jpg", "cue"}});
  };
  app_.state().manage(scenes);
  EXPECT_EQ(ok("get_scene_frames", json{{"mediaId", "QO_CLIP_ID:" + id + "@7000"}, {"timestampsMs", {1000}}}),
            json::parse(R"([{"path":"/frames/a.jpg","reason":"cue","tMs":1000}])"));
  EXPECT_EQ(asked.timestamps_ms, (std::vector<std::int64_t>{1000, 7000}));
  scenes->scene_frames = [](std::string_view, const scenes::SceneFramesQuery&) {
    return Result<std::vector<core::SceneMark>>(std::vector<core::SceneMark>{{0, "/frames/\xff.jpg", "cue"}});
  };
  EXPECT_EQ(error("get_scene_frames", json{{"mediaId", id}}), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace quorvane::mcp
