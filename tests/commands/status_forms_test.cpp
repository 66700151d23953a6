// Status and progress records: key order, null rules, state words, and the region reader.
#include <gtest/gtest.h>

#include <limits>

#include "commands/json_forms/status_forms.hpp"

using namespace quorvane;
using namespace quorvane::json_forms;

namespace {

TEST(StatusForms, ModelStatusesKeepKeyOrderAndWriteAMissingLanguageAsNull) {
  EXPECT_EQ(ai_model_status_json({"qwen", "Qwen 3B", 2000000000ULL, "Apache-2.0", true, false, true, true, false}).dump(),
            R"({"id":"qwen","label":"Qwen 3B","sizeTotal":2000000000,"license":"Apache-2.0","downloaded":true,)"
            R"("downloading":false,"resident":true,"active":true,"custom":false})");
  EXPECT_EQ(whisper_model_status_json({"base", "Base", 147951465ULL, false, std::nullopt, true, false, true, false}).dump(),
            R"({"id":"base","label":"Base","size":147951465,"englishOnly":false,"lang":null,"downloaded":true,)"
            R"("downloading":false,"active":true,"custom":false})");
  EXPECT_EQ(whisper_model_status_json({"de", "German", 1, false, "de", false, true, false, true}).dump(),
            R"({"id":"de","label":"German","size":1,"englishOnly":false,"lang":"de","downloaded":false,)"
            R"("downloading":true,"active":false,"custom":true})");
}

TEST(StatusForms, StateWordsAndProgress) {
  EXPECT_EQ(pipeline_status_json({}).dump(),
            R"({"transcribed":"pending","speakers":"pending","summary":"pending","chapters":"pending","tasks":"pending"})");
  PipelineStatus mixed{StepState::Done, StepState::Pending, StepState::Done, StepState::Pending, StepState::Done};
  EXPECT_EQ(pipeline_status_json(mixed).dump(),
            R"({"transcribed":"done","speakers":"pending","summary":"done","chapters":"pending","tasks":"done"})");
  EXPECT_EQ(tool_state_name(ToolState::Missing), "missing");
  EXPECT_EQ(tool_state_name(ToolState::Installed), "installed");
  EXPECT_EQ(tool_state_name(ToolState::Connected), "connected");
  struct Case {
    SetupProgress progress;
    const char* text;
  };
  const Case cases[] = {
      {{"space", SetupStatus::Running}, R"({"step":"space","status":"running"})"},
      {{"bucket", SetupStatus::Done}, R"({"step":"bucket","status":"done"})"},
      {{"save", SetupStatus::Error}, R"({"step":"save","status":"error"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(setup_progress_json(c.progress).dump(), c.text);
}

TEST(StatusForms, CaptureTargetsWriteModeFirstAndOnlyTheirOwnKeys) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    CaptureTarget target;
    const char* text;
  };
  const Case cases[] = {
      {DisplayTarget{1, std::nullopt}, R"({"mode":"display","displayId":1,"region":null})"},
      {DisplayTarget{std::nullopt, NormRegion{0.25, 0, 0.5, 1}},
       R"({"mode":"display","displayId":null,"region":{"x":0.25,"y":0.0,"width":0.5,"height":1.0}})"},
      {DisplayTarget{2, NormRegion{nan, 0.5, std::numeric_limits<double>::infinity(), 0.5}},
       R"({"mode":"display","displayId":2,"region":{"x":null,"y":0.5,"width":null,"height":0.5}})"},
      {WindowTarget{4294967295u}, R"({"mode":"window","windowId":4294967295})"},
      {CameraTarget{std::nullopt}, R"({"mode":"camera","cameraId":null})"},
      {CameraTarget{"usb-cam"}, R"({"mode":"camera","cameraId":"usb-cam"})"},
      {AudioTarget{}, R"({"mode":"audio"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(capture_target_json(c.target).dump(), c.text);
  // The agent endpoint's value holds the same keys, printed in byte order.
  EXPECT_EQ(capture_target_value(DisplayTarget{1, std::nullopt}).dump(),
            R"({"displayId":1,"mode":"display","region":null})");
}

TEST(StatusForms, RegionsReadFromObjectsOrFourNumbers) {
  auto object = read_strict<NormRegion>(R"({"x":0,"y":0.25,"width":1,"height":0.5,"extra":"x"})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(*object, (NormRegion{0, 0.25, 1, 0.5}));
  auto array = read_strict<NormRegion>("[0,0.25,1,0.5]");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, *object);

  struct Refusal {
    const char* text;
    const char* error;
  };
  const Refusal refusals[] = {
      {R"({"x":0,"y":0,"width":1})", "missing field `height`"},
      {R"({"x":0,"y":0,"width":1,"height":"1"})", R"(invalid type: string "1", expected f64)"},
      {R"({"x":0,"x":1,"y":0,"width":1,"height":1})", "duplicate field `x`"},
      {"[0,0,1]", "invalid length 3, expected struct NormRegion with 4 elements"},
      {"[0,0,1,1,1]", "invalid length 5, expected fewer elements in array"},
      {R"("0,0,1,1")", R"(invalid type: string "0,0,1,1", expected struct NormRegion)"},
  };
  for (const auto& r : refusals) {
    auto read = read_strict<NormRegion>(r.text);
    ASSERT_FALSE(read) << r.text;
    EXPECT_EQ(read.error(), r.error) << r.text;
  }
}

}  // namespace
