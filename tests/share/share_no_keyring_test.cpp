// With no keyring to answer, saving a secret fails with a clear error, and the secret is not
// written anywhere else: not to app_meta, not into the error text. The settings still read.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/settings.hpp"
#include "core/store_fixture.hpp"
#include "share/share_settings.hpp"

namespace quorvane::share {
namespace {

class NoKeyringTest : public quorvane::testing::StoreTest {
 protected:
  void SetUp() override {
    // A bus address where nothing listens; set before anything in this process talks to D-Bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-test-bus", 1);
    StoreTest::SetUp();
  }
};

TEST_F(NoKeyringTest, SavingASecretFailsAndNothingIsStoredInTheClear) {
  Settings settings;
  settings.r2Endpoint = "https://e.test";
  settings.r2SecretAccessKey = "never-in-the-clear-51c2";
  auto stored = store_share_settings(store(), settings);
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().text().starts_with("io: the desktop keyring could not store `r2_secret_access_key`: "))
      << stored.error().text();
  EXPECT_EQ(stored.error().text().find("never-in-the-clear"), std::string::npos);
  EXPECT_EQ(*core::get_meta(store(), "r2_secret_access_key"), std::nullopt);
  EXPECT_EQ(*core::get_meta(store(), "r2_endpoint"), std::nullopt) << "a failed save writes nothing";

  // A secret found as a row stays where it is until a keyring can take it.
  ASSERT_TRUE(core::set_meta(store(), "worker_token", "old-row"));
  auto read = read_share_setting(store(), "worker_token");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), core::CoreError::Kind::Io);
  EXPECT_EQ(*core::get_meta(store(), "worker_token"), "old-row");

  // The settings screen still opens: no secret can be stored here, so none shows as stored.
  ASSERT_TRUE(core::set_meta(store(), "r2_endpoint", "https://e.test"));
  auto page = load_settings_for_page(store());
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->r2Endpoint, "https://e.test");
  EXPECT_EQ(page->workerToken, "");
  EXPECT_EQ(page->r2SecretAccessKey, "");
}

}  // namespace
}  // namespace quorvane::share
