// set_capture_prefs through the dispatcher: the stored text, its argument errors, no event.
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "commands/settings_commands.hpp"
#include "core/settings.hpp"

using namespace quorvane;
using namespace quorvane::testing;

namespace {

class SettingsCommandsTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    commands::register_settings_commands(dispatcher_);
  }
  std::optional<std::string> stored() { return text("SELECT value FROM app_meta WHERE key = 'capture_prefs'"); }
};

TEST_F(SettingsCommandsTest, CapturePrefsAreStoredAsCompactJsonInKeyOrder) {
  struct Case {
    const char* args;
    const char* value;
  };
  const Case cases[] = {
      {R"({"systemAudio":false,"mic":true})", R"({"mic":true,"systemAudio":false})"},
      {R"({"mic":false,"systemAudio":true,"extra":[1]})", R"({"mic":false,"systemAudio":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke("set_capture_prefs", c.args), ok("null")) << c.args;
    EXPECT_EQ(stored(), c.value) << c.args;
  }
  EXPECT_TRUE(app_.delivered_events().empty());
}

TEST_F(SettingsCommandsTest, RefusedArgumentsKeepTheStoredValue) {
  ASSERT_EQ(invoke("set_capture_prefs", R"({"mic":true,"systemAudio":true})"), ok("null"));
  struct Case {
    const char* args;
    std::string text;
  };
  const Case cases[] = {
      {R"({"mic":false})",
       "invalid args `systemAudio` for command `set_capture_prefs`: command set_capture_prefs missing required key "
       "systemAudio"},
      {R"({"mic":"true","systemAudio":false})",
       "invalid args `mic` for command `set_capture_prefs`: invalid type: string \"true\", expected a boolean"},
      {R"({"mic":false,"system_audio":false})",
       "invalid args `systemAudio` for command `set_capture_prefs`: command set_capture_prefs missing required key "
       "systemAudio"},
      {R"({"mic":1,"systemAudio":false})",
       "invalid args `mic` for command `set_capture_prefs`: invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke("set_capture_prefs", c.args), error(c.text)) << c.args;
  EXPECT_EQ(stored(), R"({"mic":true,"systemAudio":true})");
}

TEST_F(SettingsCommandsTest, AStoreFailureIsAnsweredWithItsText) {
  exec("DROP TABLE app_meta");
  Answer a = invoke("set_capture_prefs", R"({"mic":true,"systemAudio":true})");
  ASSERT_FALSE(a.ok);
  auto text = nlohmann::json::parse(a.json).get<std::string>();
  EXPECT_TRUE(text.starts_with("sqlite: ") && text.find("app_meta") != std::string::npos) << text;
}

}  // namespace
