// Without a keyring the settings still load and a local-only set-up still saves; a typed key is
// refused with the keyring's error and is written nowhere.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/settings.hpp"
#include "core/store_fixture.hpp"
#include "enrich/engine_settings.hpp"

namespace quorvane::enrich {
namespace {

class NoKeyring : public quorvane::testing::StoreTest {
 protected:
  void SetUp() override {
    // A bus address where nothing listens; set before anything in this process talks to D-Bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-test-bus", 1);
    StoreTest::SetUp();
  }
};

TEST_F(NoKeyring, SettingsWithoutKeysLoadAndSave) {
  core::EngineConfig config;
  config.engine = "local";
  config.autoSummarize = true;
  ASSERT_TRUE(save_engine_config(store(), config));
  auto loaded = enrich::load_engine_config(store());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, config);

  config.cloudApiKey = "never-in-the-clear-7d1";
  config.autoSummarize = false;
  auto refused = save_engine_config(store(), config);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("io: the desktop keyring could not store `enrich_cloud_api_key`: "))
      << refused.error();
  EXPECT_EQ(refused.error().find("never-in-the-clear"), std::string::npos);
  EXPECT_EQ(*core::get_meta(store(), core::kCloudApiKeySetting), std::nullopt);
  EXPECT_EQ(*core::get_meta(store(), "enrich_auto_summarize"), "true") << "a refused save changes nothing";
}

// The page is never told a key is unset because the keyring could not be read: it is told that
// the keyring could not be read, and a save of what it was shown keeps the stored keys.
TEST_F(NoKeyring, ThePageIsToldTheKeyringCouldNotBeReadAndItsSaveKeepsTheKeys) {
  core::EngineConfig config;
  config.engine = "cloud";
  ASSERT_TRUE(save_engine_config(store(), config));
  auto shown = load_engine_config_for_page(store());
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(shown->cloudApiKey, "(the keyring could not be read)");
  EXPECT_EQ(shown->anthropicApiKey, "(the keyring could not be read)");
  auto stt = load_stt_config_for_page(store());
  ASSERT_TRUE(stt) << stt.error();
  EXPECT_EQ(stt->cloud.apiKey, "(the keyring could not be read)");

  shown->autoSummarize = true;
  ASSERT_TRUE(save_engine_config(store(), *shown)) << "the markers stand for the stored keys";
  EXPECT_EQ(*core::get_meta(store(), "enrich_auto_summarize"), "true");
  EXPECT_EQ(*core::get_meta(store(), core::kCloudApiKeySetting), std::nullopt) << "no marker is stored as a key";
  ASSERT_TRUE(save_stt_config(store(), *stt));
}

}  // namespace
}  // namespace quorvane::enrich
