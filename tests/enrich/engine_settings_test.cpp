// The engine and speech-to-text settings through the real dispatcher, inside a private
// gnome-keyring: defaults, round trips, the keys kept only in the keyring (replies carry a
// marker), the marker keeping a stored key, and keys an earlier version left in app_meta.
#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "core/settings.hpp"
#include "enrich/engine_settings.hpp"
#include "enrich/settings_commands.hpp"
#include "secrets/keyring.hpp"

namespace quorvane::enrich {
namespace {

using testing::error;
using testing::ok;

const std::string kMarker(kStoredKeyMarker);

class EngineSettings : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    register_settings_commands(dispatcher_);
    for (auto key : {core::kAnthropicApiKeySetting, core::kCloudApiKeySetting, core::kSttApiKeySetting}) {
      ASSERT_TRUE(secrets::remove_secret(key));
    }
  }

  std::optional<std::string> in_keyring(std::string_view key) {
    auto held = secrets::read_secret(key);
    EXPECT_TRUE(held) << held.error();
    return held ? *held : std::nullopt;
  }

  std::optional<std::string> row(std::string_view key) { return *core::get_meta(store(), key); }
};

TEST_F(EngineSettings, NothingSavedAnswersTheDefaults) {
  EXPECT_EQ(invoke("get_engine_config"),
            ok(R"({"engine":"local","claudeAuthMode":"subscription","anthropicApiKey":"","cliPaths":)"
               R"({"claude":"","codex":"","gemini":""},"cloudProvider":"anthropic","cloudBaseUrl":"",)"
               R"("cloudApiKey":"","cloudModel":"","autoSummarize":false})"));
  EXPECT_EQ(invoke("get_stt_config"), ok(R"({"backend":"local","cloud":{"baseUrl":"","apiKey":"","model":""}})"));
}

TEST_F(EngineSettings, KeysGoToTheKeyringAndRepliesShowOnlyAMarker) {
  ASSERT_EQ(invoke("save_engine_config",
                   R"({"config":{"engine":"cloud","claudeAuthMode":"apiKey","anthropicApiKey":"sk-ant-1",)"
                   R"("cliPaths":{"claude":"  /opt/claude  ","codex":"","gemini":"/g"},"cloudProvider":"openAi",)"
                   R"("cloudBaseUrl":" https://x.test ","cloudApiKey":" sk-cloud-2 ","cloudModel":"m","autoSummarize":true}})"),
            ok("null"));
  EXPECT_EQ(invoke("get_engine_config"),
            ok(R"({"engine":"cloud","claudeAuthMode":"apiKey","anthropicApiKey":")" + kMarker +
               R"(","cliPaths":{"claude":"/opt/claude","codex":"","gemini":"/g"},"cloudProvider":"openAi",)"
               R"("cloudBaseUrl":" https://x.test ","cloudApiKey":")" + kMarker +
               R"(","cloudModel":"m","autoSummarize":true})"));
  EXPECT_EQ(in_keyring(core::kAnthropicApiKeySetting), "sk-ant-1");
  EXPECT_EQ(in_keyring(core::kCloudApiKeySetting), "sk-cloud-2") << "keys are stored without the blanks around them";
  EXPECT_EQ(row(core::kAnthropicApiKeySetting), std::nullopt);
  EXPECT_EQ(row(core::kCloudApiKeySetting), std::nullopt);

  auto loaded = enrich::load_engine_config(store());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->cloudApiKey, "sk-cloud-2") << "the back end itself reads the real key";

  // The page saves what it was shown: the marker keeps the key, an empty key forgets it.
  ASSERT_EQ(invoke("save_engine_config", R"({"config":{"engine":"cloud","claudeAuthMode":"apiKey","anthropicApiKey":")" +
                                             kMarker + R"(","cloudApiKey":""}})"),
            ok("null"));
  EXPECT_EQ(in_keyring(core::kAnthropicApiKeySetting), "sk-ant-1");
  EXPECT_EQ(in_keyring(core::kCloudApiKeySetting), std::nullopt);
  EXPECT_EQ(key_from_argument(store(), core::kAnthropicApiKeySetting, kMarker), "sk-ant-1");
  EXPECT_EQ(key_from_argument(store(), core::kAnthropicApiKeySetting, "typed"), "typed");
}

TEST_F(EngineSettings, SttSettingsRoundTripWithTheirKey) {
  ASSERT_EQ(invoke("save_stt_config", R"({"config":{"backend":"cloud","cloud":{"baseUrl":"u","apiKey":"k1","model":" m "}}})"),
            ok("null"));
  EXPECT_EQ(invoke("get_stt_config"),
            ok(R"({"backend":"cloud","cloud":{"baseUrl":"u","apiKey":")" + kMarker + R"(","model":" m "}})"));
  EXPECT_EQ(in_keyring(core::kSttApiKeySetting), "k1");
  ASSERT_EQ(invoke("save_stt_config", R"({"config":{"backend":"local"}})"), ok("null"));
  EXPECT_EQ(invoke("get_stt_config"), ok(R"({"backend":"local","cloud":{"baseUrl":"","apiKey":"","model":""}})"));
}

TEST_F(EngineSettings, AKeyLeftInAppMetaMovesIntoTheKeyring) {
  ASSERT_TRUE(core::set_meta(store(), core::kSttApiKeySetting, "old-version-key"));
  ASSERT_TRUE(core::set_meta(store(), core::kCloudApiKeySetting, "old-cloud-key"));
  auto stt = enrich::load_stt_config(store());
  ASSERT_TRUE(stt);
  EXPECT_EQ(stt->cloud.apiKey, "old-version-key");
  EXPECT_EQ(in_keyring(core::kSttApiKeySetting), "old-version-key");
  EXPECT_EQ(row(core::kSttApiKeySetting), std::nullopt) << "the clear-text row is gone";
  EXPECT_EQ(invoke("get_engine_config").json.find("old-cloud-key"), std::string::npos);
  EXPECT_EQ(in_keyring(core::kCloudApiKeySetting), "old-cloud-key");
  EXPECT_EQ(row(core::kCloudApiKeySetting), std::nullopt);
}

TEST_F(EngineSettings, ARefusedRecordWritesNothing) {
  struct Case {
    std::string args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"config":{"engine":"codex","claudeAuthMode":"subscription"}})",
       "invalid args `config` for command `save_engine_config`: missing field `anthropicApiKey`"},
      {R"({"config":{"engine":"codex","claudeAuthMode":"subscription","anthropicApiKey":"k","cliPaths":{"claude":"","codex":""}}})",
       "invalid args `config` for command `save_engine_config`: missing field `gemini`"},
      {R"({"config":{"engine":"Claude","claudeAuthMode":"subscription","anthropicApiKey":"k"}})", ""},
  };
  for (const auto& c : cases) {
    auto answer = invoke("save_engine_config", c.args);
    EXPECT_FALSE(answer.ok) << c.args;
    if (!c.error.empty()) {
      EXPECT_EQ(answer, error(c.error));
    }
  }
  EXPECT_EQ(row("enrich_engine"), std::nullopt);
  EXPECT_EQ(in_keyring(core::kAnthropicApiKeySetting), std::nullopt);
}

}  // namespace
}  // namespace quorvane::enrich
