// Sharing while the keyring daemon restarts, in a private keyring of its own (the restarts must
// not reach other suites' keyrings): shares are still revoked, and the page never sees a secret
// as unset because the keyring could not be read.
#include <gtest/gtest.h>

#include "share_fixture.hpp"
#include "support/keyring_daemon.hpp"

namespace quorvane::testing {
namespace {

using nlohmann::json;

class KeyringRestart : public ShareTest {};

// The keyring daemon restarted while the app runs: a share is still taken down (its Worker token
// is read from the new daemon) and the page still sees both secrets as stored. With no keyring
// to read, the page is told so, never that the secrets are unset, and saving keeps them.
TEST_F(KeyringRestart, AfterAKeyringRestartSecretsAreReadAgainAndAnUnreadableKeyringIsNeverShownAsUnset) {
  // Once restarted, the keyring is as a desktop's is, kept in its login keyring on disk (the
  // daemon with-keyring starts first keeps what it is given in memory only).
  ASSERT_TRUE(stop_keyring_daemon());
  ASSERT_TRUE(start_keyring_daemon());
  configure_worker();
  configure_s3();
  const std::string id = add_clip("a.mp4", "bytes shared before the restart");
  ASSERT_TRUE(invoke("share_media", R"({"id":")" + id + R"(","ttlDays":0})").ok);
  wait_settled(id);
  ASSERT_TRUE(stop_keyring_daemon());
  ASSERT_TRUE(start_keyring_daemon());
  auto revoked = invoke("revoke_share", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(revoked.ok) << revoked;
  EXPECT_EQ(column(id, "r2_state"), "local");
  auto read = invoke("get_settings");
  ASSERT_TRUE(read.ok) << read;
  EXPECT_EQ(json::parse(read.json)["workerToken"], "(stored in the keyring)");
  EXPECT_EQ(json::parse(read.json)["r2SecretAccessKey"], "(stored in the keyring)");

  {
    const WithoutSessionBus no_keyring;
    auto unread = invoke("get_settings");
    ASSERT_TRUE(unread.ok) << unread;
    json settings = json::parse(unread.json);
    EXPECT_EQ(settings["workerToken"], "(the keyring could not be read)");
    EXPECT_EQ(settings["r2SecretAccessKey"], "(the keyring could not be read)");
    settings["sharerName"] = "Ana";
    ASSERT_EQ(invoke("save_settings", json{{"settings", settings}}.dump()), ok("null"));
  }
  EXPECT_EQ(share::read_share_setting(store(), "worker_token")->value(), kToken);
  EXPECT_EQ(share::read_share_setting(store(), "r2_secret_access_key")->value(), kSecret);
  EXPECT_EQ(share::read_share_setting(store(), "share_sharer_name")->value(), "Ana");
}

}  // namespace
}  // namespace quorvane::testing
