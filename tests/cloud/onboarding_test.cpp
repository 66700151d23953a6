// The onboarding state commands over the real store and keyring: what counts as dismissed or
// configured, the checkpoint round trip, the dry run that touches nothing, and open_external's
// https-only rule.
#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "core/settings.hpp"
#include "secrets/keyring.hpp"
#include "share/share_settings.hpp"

namespace quorvane::testing {
namespace {

// Each test starts with no share secrets in the keyring and the dry run switched off, then sends
// commands by name with JSON arguments and compares the reply as exact text. meta() writes store
// rows directly, so a test can plant values that the commands would not write themselves.
class OnboardingTest : public CloudCommandTest {
 protected:
  void SetUp() override {
    CloudCommandTest::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function, so without this
    // check the setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    for (auto key : {"r2_secret_access_key", "worker_token"}) ASSERT_TRUE(secrets::remove_secret(key));
    manage_cloud(false);
  }
  void meta(std::string_view key, std::string_view value) { ASSERT_TRUE(core::set_meta(store(), key, value)); }
};

TEST_F(OnboardingTest, DismissedOnlyByTheExactTextOne) {
  EXPECT_EQ(invoke("onboarding_state"), ok(R"({"needsOnboarding":true,"checkpoint":null})"));
  // Each round overwrites the same row. Padding counts, so "1 " with its trailing space still
  // needs onboarding.
  for (auto [value, needs] : std::vector<std::pair<const char*, bool>>{{"true", true}, {"1 ", true}, {"yes", true}, {"1", false}}) {
    SCOPED_TRACE(value);
    meta("onboarding_dismissed", value);
    EXPECT_EQ(invoke("onboarding_state"),
              ok(std::string(R"({"needsOnboarding":)") + (needs ? "true" : "false") + R"(,"checkpoint":null})"));
  }
  // The loop ends with "1" stored. The row is deleted so that the "1" read back below can only
  // come from skip_onboarding.
  ASSERT_TRUE(core::delete_meta(store(), "onboarding_dismissed"));
  EXPECT_EQ(invoke("skip_onboarding"), ok("null"));
  EXPECT_EQ(*core::get_meta(store(), "onboarding_dismissed"), "1");
}

TEST_F(OnboardingTest, ConfiguredSharingEndsTheOnboardingAndKeepsTheCheckpoint) {
  // No dismissed row is written in this test, so needsOnboarding turns false through the sharing
  // settings alone.
  ASSERT_TRUE(share::write_share_setting(store(), "worker_url", "https://quorvane-share.x.workers.dev"));
  ASSERT_TRUE(share::write_share_setting(store(), "worker_token", "tok"));
  ASSERT_TRUE(share::write_share_setting(store(), "r2_public_base_url", "https://pub.example"));
  EXPECT_EQ(invoke("set_onboarding_checkpoint", R"({"checkpoint":{"step":"links","account":"a1"}})"), ok("null"));
  // The checkpoint was sent as step, account and comes back as account, step: the object's keys
  // are returned sorted, not in the order sent.
  EXPECT_EQ(invoke("onboarding_state"),
            ok(R"({"needsOnboarding":false,"checkpoint":{"account":"a1","step":"links"}})"));
}

TEST_F(OnboardingTest, CheckpointRoundTripAndUnreadableValues) {
  for (auto value : {R"("recording")", "3", R"({"a":[1,2]})"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(invoke("set_onboarding_checkpoint", std::string(R"({"checkpoint":)") + value + "}"), ok("null"));
    EXPECT_EQ(invoke("onboarding_state"), ok(std::string(R"({"needsOnboarding":true,"checkpoint":)") + value + "}"));
  }
  EXPECT_EQ(invoke("clear_onboarding_checkpoint"), ok("null"));
  EXPECT_EQ(*core::get_meta(store(), "onboarding_checkpoint"), "") << "the row stays, empty";
  // Blank text, broken JSON and a stored null all read as no checkpoint, and none of them makes
  // the command fail.
  for (auto stored : {"   ", "{not json", "null"}) {
    SCOPED_TRACE(stored);
    meta("onboarding_checkpoint", stored);
    EXPECT_EQ(invoke("onboarding_state"), ok(R"({"needsOnboarding":true,"checkpoint":null})"));
  }
}

TEST_F(OnboardingTest, DryRunReadsAndWritesNothing) {
  // Both rows would change the answer if they were read, so the fresh-looking state below shows
  // that the dry run ignores them.
  meta("onboarding_dismissed", "1");
  meta("onboarding_checkpoint", R"({"step":"links"})");
  manage_cloud(true);
  EXPECT_EQ(invoke("onboarding_state"), ok(R"({"needsOnboarding":true,"checkpoint":null})"));
  // With "1" still stored, a write by skip_onboarding would go unnoticed. Starting from "0" makes
  // it visible.
  meta("onboarding_dismissed", "0");
  EXPECT_EQ(invoke("skip_onboarding"), ok("null"));
  EXPECT_EQ(invoke("set_onboarding_checkpoint", R"({"checkpoint":7})"), ok("null"));
  EXPECT_EQ(invoke("clear_onboarding_checkpoint"), ok("null"));
  EXPECT_EQ(*core::get_meta(store(), "onboarding_dismissed"), "0");
  EXPECT_EQ(*core::get_meta(store(), "onboarding_checkpoint"), R"({"step":"links"})");
}

TEST_F(OnboardingTest, OpenExternalOpensOnlyHttpsUrls) {
  // A refused URL gets the same null reply as an accepted one, so the refusals show only in the
  // list of opened URLs checked at the end.
  for (auto url : {"http://example.com", "HTTPS://example.com", "https:/", " https://example.com", ""}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(invoke("open_external", nlohmann::json{{"url", url}}.dump()), ok("null"));
  }
  EXPECT_EQ(invoke("open_external", R"({"url":"https://dash.example/r2?x=1 y"})"), ok("null"));
  ASSERT_TRUE(wait_opened(1));
  EXPECT_EQ(opened(), std::vector<std::string>{"https://dash.example/r2?x=1 y"}) << "handed over unchanged, alone";
  EXPECT_EQ(invoke("open_external", "{}"), error("invalid args `url` for command `open_external`: command open_external missing required key url"));
}

}  // namespace
}  // namespace quorvane::testing
