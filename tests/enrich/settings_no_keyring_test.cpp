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

}  // namespace
}  // namespace quorvane::enrich
