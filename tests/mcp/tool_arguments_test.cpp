// The argument readers, the copy-token grammar and the arguments of get_transcript and
// get_scene_frames, as tables.
#include <gtest/gtest.h>

#include "mcp/scene_editor_tools.hpp"
#include "mcp/tool_arguments.hpp"
#include "mcp/transcript_tools.hpp"

namespace quorvane::mcp {
namespace {

using Kind = CopyToken::Kind;
using nlohmann::json;

TEST(CopyTokenTest, GrammarTable) {
  struct Case {
    std::string text;
    CopyToken expected;
  };
  const std::vector<Case> cases = {
      {"QO_CLIP_ID:abc", {Kind::Clip, "abc", "", std::nullopt}},
      {"CLIP_ID:abc@1500", {Kind::Clip, "abc", "", 1500}},
      {" \t QO_CLIP_ID:abc@1500\u3000\n", {Kind::Clip, "abc", "", 1500}},
      {"QO_TASK_ID:abc/t7@-20", {Kind::Task, "abc", "t7", -20}},
      {"TASK_ID:t7", {Kind::Task, std::nullopt, "t7", std::nullopt}},
      {"QO_CHAPTER_ID:abc/ch1@+125000", {Kind::Chapter, "abc", "ch1", 125000}},
      {"QO_CHAPTER_ID:ch1", {Kind::Chapter, std::nullopt, "ch1", std::nullopt}},
      {"QO_CLIP_ID:abc@9007199254740991", {Kind::Clip, "abc", "", 9007199254740991}},
      {" abc ", {Kind::Plain, std::nullopt, "abc", std::nullopt}},
      // Not tokens:
      {"QO_CLIP_ID:abc@9007199254740992", {}},  // 2^53
      {"QO_CLIP_ID:abc@99999999999999999999", {}},
      {"a/b", {}},
      {"a@5", {}},
      {"clip 1", {}},
      {"QO_CLIP_ID:a\u00a0b", {}},
      {"QO_CLIP_ID:abc/def", {}},
      {"QO_CHAPTER_ID:a/b/c@5", {}},
      {"QO_CLIP_ID:abc@", {}},
      {"QO_CLIP_ID:abc@+", {}},
      {"QO_CLIP_ID:abc@1.5", {}},
      {"QO_CLIP_ID:", {}},
      {"QO_CLIP_ID:a//b", {}},
      {"qo_clip_id:abc", {}},
      {"QO_NOTE_ID:abc", {}},
      {"QO_:abc", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_copy_token(c.text), c.expected) << c.text;
  }
}

TEST(MediaIdArgumentTest, TakesTheClipOfATokenAndAnythingElseUnchanged) {
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"mediaId", "m1"}}, "m1"},
      {{{"id", "m2"}}, "m2"},
      {{{"mediaId", 5}, {"id", "m3"}}, "m3"},
      {{{"mediaId", "m4"}, {"id", "other"}}, "m4"},
      {{{"mediaId", "QO_CLIP_ID:abc@7000"}}, "abc"},
      {{{"mediaId", "QO_TASK_ID:abc/t7@5"}}, "abc"},
      {{{"mediaId", "QO_CHAPTER_ID:ch1@5"}}, "QO_CHAPTER_ID:ch1@5"},
      {{{"mediaId", " plain "}}, " plain "},
      {{{"mediaId", "QO_CLIP_ID:a b"}}, "QO_CLIP_ID:a b"},
  };
  for (const auto& [arguments, expected] : cases) {
    auto id = media_id_argument(arguments);
    ASSERT_TRUE(id) << arguments.dump();
    EXPECT_EQ(*id, expected) << arguments.dump();
  }
  for (const json& refused : {json{{"mediaId", 5}}, json::object(), json::array({"m1"}), json("m1"), json(nullptr)}) {
    EXPECT_EQ(media_id_argument(refused).error(), "missing required argument: mediaId (required: mediaId)")
        << refused.dump();
  }
}

TEST(ArgumentReaderTest, CoercionTable) {
  const json arguments = json::parse(R"({
    "count": 5, "countFloat": 5.0, "countNegative": -1, "countText": "5",
    "signed": -5, "signedBig": 9223372036854775808, "signedFloat": 1500.0,
    "msFloat": 1499.9, "msSmallNegative": -0.2, "msNegative": -1, "msHuge": 18446744073709551615, "msText": "1",
    "u32": 4294967295, "u32Big": 4294967296, "u32Float": 1.0, "u32Negative": -1, "u32Text": "1", "u32Null": null,
    "flag": true, "flagText": "true", "text": " as sent ", "textNumber": 1
  })");
  EXPECT_EQ(optional_count(arguments, "count"), 5u);
  for (auto name : {"countFloat", "countNegative", "countText", "absent"}) {
    EXPECT_EQ(optional_count(arguments, name), std::nullopt) << name;
  }
  EXPECT_EQ(optional_signed(arguments, "signed"), -5);
  EXPECT_EQ(optional_signed(arguments, "count"), 5);
  EXPECT_EQ(optional_signed(arguments, "signedBig"), std::nullopt);
  EXPECT_EQ(optional_signed(arguments, "signedFloat"), std::nullopt);

  EXPECT_EQ(millis_argument(arguments, "msFloat"), 1499);
  EXPECT_EQ(millis_argument(arguments, "msSmallNegative"), 0);
  EXPECT_EQ(millis_argument(arguments, "msNegative"), std::nullopt);
  EXPECT_EQ(millis_argument(arguments, "msHuge"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(millis_argument(arguments, "msText"), std::nullopt);

  EXPECT_EQ(*u32_argument(arguments, "u32"), 4294967295u);
  EXPECT_EQ(*u32_argument(arguments, "u32Null"), std::nullopt);
  EXPECT_EQ(*u32_argument(arguments, "absent"), std::nullopt);
  for (auto name : {"u32Big", "u32Float", "u32Negative", "u32Text"}) {
    EXPECT_EQ(u32_argument(arguments, name).error(), std::string(name) + " must be a u32");
  }

  EXPECT_EQ(optional_bool(arguments, "flag"), true);
  EXPECT_EQ(optional_bool(arguments, "flagText"), std::nullopt);
  EXPECT_EQ(optional_text(arguments, "text"), " as sent ");
  EXPECT_EQ(optional_text(arguments, "textNumber"), std::nullopt);
  EXPECT_EQ(required_text(arguments, "textNumber").error(), "missing required argument: textNumber");
  // Arguments that are not an object read as an object without members.
  EXPECT_EQ(optional_count(json::array({5}), "count"), std::nullopt);
}

TEST(TranscriptWindowTest, ExplicitBoundsWinOverTheTokenMoment) {
  struct Case {
    json arguments;
    std::optional<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> window;
  };
  const std::vector<Case> cases = {
      {{{"mediaId", "QO_CHAPTER_ID:abc/ch1@125000"}}, {{95000, 155000}}},
      {{{"mediaId", "QO_CHAPTER_ID:abc/ch1@125000"}, {"startMs", 0}}, {{0, std::nullopt}}},
      {{{"mediaId", "QO_CLIP_ID:abc@10000"}}, {{0, 40000}}},
      {{{"mediaId", "abc"}, {"startMs", -1}, {"endMs", "x"}}, std::nullopt},
      {{{"mediaId", "abc"}, {"endMs", 2000.7}}, {{std::nullopt, 2000}}},
      {{{"mediaId", "QO_CLIP_ID:abc"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto window = transcript_window_argument(c.arguments);
    ASSERT_EQ(window.has_value(), c.window.has_value()) << c.arguments.dump();
    if (!window) continue;
    EXPECT_EQ(window->start_ms, c.window->first) << c.arguments.dump();
    EXPECT_EQ(window->end_ms, c.window->second) << c.arguments.dump();
  }
}

TEST(SceneFramesArgumentsTest, WidthTable) {
  const std::vector<std::pair<json, std::optional<std::uint32_t>>> cases = {
      {"NATIVE", 0u}, {"Source", 0u}, {" 640 ", 640u}, {"+640", 640u}, {"640px", std::nullopt},
      {"", std::nullopt}, {"-5", std::nullopt}, {"99999999999", std::nullopt}, {100, 160u},
      {9000, 7680u}, {0, 0u}, {-5, 0u}, {1280.7, 1280u}, {true, std::nullopt},
  };
  for (const auto& [width, expected] : cases) {
    EXPECT_EQ(scene_frames_arguments(json{{"width", width}}).width, expected) << width.dump();
  }
  EXPECT_EQ(scene_frames_arguments(json::object()).width, std::nullopt);
}

TEST(SceneFramesArgumentsTest, CuesRegionAndCap) {
  auto cues = [](const json& arguments) { return scene_frames_arguments(arguments).timestamps_ms; };
  EXPECT_EQ(cues(json::parse(R"({"timestampsMs": [5000, "x", -1, 5000]})")), (std::vector<std::int64_t>{5000, 5000}));
  EXPECT_EQ(cues(json::parse(R"({"mediaId": "QO_CLIP_ID:abc@7000", "timestampsMs": [7000]})")),
            (std::vector<std::int64_t>{7000}));
  EXPECT_EQ(cues(json::parse(R"({"mediaId": "QO_CLIP_ID:abc@7000", "timestampsMs": [1000]})")),
            (std::vector<std::int64_t>{1000, 7000}));
  EXPECT_EQ(cues(json::parse(R"({"timestampsMs": "1000"})")), std::vector<std::int64_t>{});

  auto region = scene_frames_arguments(json::parse(R"({"region": {"x": 0.1, "y": 0.1, "width": 0.5, "h": 0.5}})")).region;
  ASSERT_TRUE(region);
  EXPECT_EQ(*region, (scenes::FrameRegion{0.1, 0.1, 0.5, 0.5}));
  EXPECT_FALSE(scene_frames_arguments(json::parse(R"({"region": {"x": 0.1, "y": 0.1, "w": 0.5}})")).region);

  EXPECT_EQ(scene_frames_arguments(json{{"maxFrames", 0}}).max_frames, std::nullopt);
  EXPECT_EQ(scene_frames_arguments(json{{"maxFrames", 3}}).max_frames, 3u);
}

TEST(ConsoleEntryTest, PageErrorsAlwaysConsoleByLevelNetworkNever) {
  const json warn = {{"kind", "console"}, {"level", "warn"}};
  const json log = {{"kind", "console"}, {"level", "log"}};
  const json page_error = {{"kind", "error"}};
  const json network = {{"kind", "network"}};
  EXPECT_TRUE(console_entry_matches("warn", warn));
  EXPECT_FALSE(console_entry_matches("warn", log));
  EXPECT_TRUE(console_entry_matches("warn", page_error));
  EXPECT_FALSE(console_entry_matches("warn", network));
  EXPECT_TRUE(console_entry_matches(std::nullopt, log));
  EXPECT_FALSE(console_entry_matches(std::nullopt, json{{"level", "log"}}));
  EXPECT_FALSE(console_entry_matches(std::nullopt, json("console")));
}

}  // namespace
}  // namespace quorvane::mcp
