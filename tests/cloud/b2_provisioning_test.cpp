// Backblaze B2 provisioning against the loopback fake of the B2 API and the share suite's fake
// bucket (S3 path-style with payload hashes checked, and the public download host): the eight
// progress events, the key checks, bucket creation with the no-payment mapping, a refused CORS
// rule that only logs, the smoke test's failure texts, the settings save and the dry run.
#include <gtest/gtest.h>

#include <cstdlib>

#include "b2_fake.hpp"
#include "cloud/b2_provisioning.hpp"
#include "cloud_fixture.hpp"
#include "core/settings.hpp"
#include "secrets/keyring.hpp"
#include "share/share_settings.hpp"
#include "support/log_capture.hpp"

namespace quorvane::testing {
namespace {

using json = nlohmann::json;

// Compared as a whole sequence, so a missing, repeated or misplaced event fails the test. The dry
// run must produce the same eight.
const std::vector<std::string> kEightEvents = {"key running",  "key done",  "bucket running", "bucket done",
                                               "test running", "test done", "save running",   "save done"};

class B2ProvisioningTest : public CloudCommandTest {
 protected:
  // A fatal failure in the base SetUp returns only from that function, so it is checked here
  // before going on. The two secrets are removed so that a leftover value cannot show up in a
  // later setting() check.
  void SetUp() override {
    CloudCommandTest::SetUp();
    if (HasFatalFailure()) return;
    for (auto key : {"r2_secret_access_key", "worker_token"}) ASSERT_TRUE(secrets::remove_secret(key));
    manage_cloud(false);
    // The bucket fake answers public downloads under this prefix. Its last part is the B2 account
    // id A1B2c3d4e5f6 in lower case, as in the bucket name the tests expect.
    bucket_.public_prefix("file/quorvane-share-a1b2c3d4e5f6/");
  }
  // The environment belongs to the whole process, so a variable left by DryRun would turn later
  // tests into dry runs.
  void TearDown() override { ::unsetenv("QUORVANE_DRY_RUN"); }

  // An empty argument stands for the fake's present value, read at call time. A test that changes
  // b2_.key_id therefore also changes what is sent, and an empty id or key cannot be sent through
  // this helper.
  Answer connect(const std::string& key_id = "", const std::string& key = "") {
    return invoke("b2_start_provisioning",
                  json{{"keyId", key_id.empty() ? b2_.key_id : key_id},
                       {"applicationKey", key.empty() ? b2_.application_key : key}}
                      .dump());
  }
  // Gives every progress event since the test began, as "step status", for instance "key running".
  // A test that connects more than once has to cut off the earlier ones itself.
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& event : events_named("b2-setup-progress")) {
      out.push_back(event["step"].get<std::string>() + " " + event["status"].get<std::string>());
    }
    return out;
  }
  // An absent setting reads as "", so a comparison with "" cannot tell a missing setting from an
  // empty one.
  std::string setting(std::string_view key) { return share::read_share_setting(store(), key)->value_or(""); }

  // Declared before b2_, whose constructor takes its port and CA file.
  FakeBucket bucket_;
  B2Fake b2_{bucket_};
};

TEST_F(B2ProvisioningTest, ConnectsAKeyAndSwitchesSharingToTheBucket) {
  // An earlier Cloudflare set-up: its Worker settings must not keep new shares away from this bucket.
  ASSERT_TRUE(share::write_share_setting(store(), "worker_url", "https://quorvane-share.x.workers.dev"));
  ASSERT_TRUE(share::write_share_setting(store(), "worker_token", "old-worker-token"));
  ASSERT_TRUE(share::write_share_setting(store(), "share_sharer_name", "Ada"));
  auto answer = connect();
  ASSERT_TRUE(answer.ok) << answer;
  // The reply is compared as text, so the order of the fields and the lack of others count too.
  EXPECT_EQ(answer.json,
            R"({"publicBaseUrl":"https://pub.share.test/file/quorvane-share-a1b2c3d4e5f6","bucket":"quorvane-share-a1b2c3d4e5f6"})");
  EXPECT_EQ(progress(), kEightEvents);
  EXPECT_EQ(b2_.buckets.count("quorvane-share-a1b2c3d4e5f6"), 1u);
  ASSERT_TRUE(b2_.cors_rules);
  EXPECT_EQ((*b2_.cors_rules)[0]["allowedOrigins"], json::array({"https://share.quorvane.app"}));
  EXPECT_EQ(setting("r2_endpoint"), "https://s3.share.test");
  EXPECT_EQ(setting("r2_bucket"), "quorvane-share-a1b2c3d4e5f6");
  EXPECT_EQ(setting("r2_access_key_id"), b2_.key_id);
  EXPECT_EQ(setting("r2_secret_access_key"), b2_.application_key);
  // Reads the store's own record instead of going through setting(), which also finds the key in
  // the keyring.
  EXPECT_EQ(*core::get_meta(store(), "r2_secret_access_key"), std::nullopt) << "the key lives in the keyring only";
  EXPECT_EQ(setting("r2_public_base_url"), "https://pub.share.test/file/quorvane-share-a1b2c3d4e5f6");
  EXPECT_EQ(setting("worker_url"), "");
  EXPECT_EQ(setting("worker_token"), "");
  EXPECT_EQ(setting("share_sharer_name"), "Ada");
  EXPECT_EQ(library_changes(), std::vector<std::string>{"b2-connected"});
  EXPECT_TRUE(bucket_.keys().empty()) << "the smoke test's object is gone";
}

TEST_F(B2ProvisioningTest, KeyChecks) {
  // One row changes the fake through arrange, then connects with key_id, or with the fake's own id
  // when key_id is empty, and expects exactly this error text.
  struct Case {
    const char* name;
    std::function<void(B2Fake&)> arrange;
    std::string key_id;
    std::string error;
  };
  // The master key row uses an id that differs from account_id in letter case alone. The
  // capabilities row keeps listBuckets and writeFiles; the expected text names readFiles and
  // deleteFiles, but not writeBuckets or shareFiles, which are absent as well.
  const std::vector<Case> cases = {
      {"a wrong key", [](B2Fake&) {}, "004wrong", "Backblaze did not accept the key — check the keyID and applicationKey"},
      {"the master key", [](B2Fake& f) { f.key_id = "a1b2C3D4E5F6"; }, "",
       "This looks like the master application key — Backblaze's S3 API rejects it. Create a standard application key "
       "with access to all buckets and paste that instead."},
      {"a name prefix", [](B2Fake& f) { f.allowed["namePrefix"] = "clips/"; }, "",
       "This key is limited to file names starting with \"clips/\" — create an application key with access to all "
       "buckets and no file name prefix."},
      {"missing capabilities",
       [](B2Fake& f) { f.allowed["capabilities"] = {"listBuckets", "writeFiles"}; }, "",
       "This key is missing the readFiles, deleteFiles capability — create an application key with read-and-write "
       "access to all buckets."},
      {"other buckets only",
       [](B2Fake& f) { f.allowed["buckets"] = {{{"id", "1"}, {"name", "photos"}}, {{"id", "2"}, {"name", "docs"}}}; }, "",
       "This key only covers photos, docs — create an application key with access to all buckets so quorvane can use "
       "its own share bucket."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved before arrange and put back at the end of the row, so that one row's changes do not
    // reach the next.
    const auto key_id = b2_.key_id;
    const auto allowed = b2_.allowed;
    c.arrange(b2_);
    const auto before = events_named("b2-setup-progress").size();
    EXPECT_EQ(connect(c.key_id.empty() ? b2_.key_id : c.key_id), error(c.error));
    auto events = progress();
    // Looks only at this row's events: each row adds two, so the second row starts at index 2.
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()),
              (std::vector<std::string>{"key running", "key error"}));
    b2_.key_id = key_id;
    b2_.allowed = allowed;
  }
  EXPECT_TRUE(b2_.buckets.empty());
  EXPECT_EQ(setting("r2_endpoint"), "");
}

TEST_F(B2ProvisioningTest, BucketCreationWithoutPaymentMethod) {
  // Authorization is not scripted, so the key step passes and the refusal strikes at the bucket
  // step, after which no test or save event may follow.
  b2_.script("b2_create_bucket", {{403, R"({"status":403,"code":"no_payment_history","message":"card needed"})"}});
  EXPECT_EQ(connect(), error(std::string(cloud::kNoPaymentMessage)));
  EXPECT_EQ(progress(), (std::vector<std::string>{"key running", "key done", "bucket running", "bucket error"}));
}

TEST_F(B2ProvisioningTest, ARefusedCorsRuleOnlyLogs) {
  b2_.script("b2_update_bucket", {{400, R"({"status":400,"code":"bad_request","message":"cors"})"}});
  LogCapture log;
  auto answer = connect();
  ASSERT_TRUE(answer.ok) << answer;
  bool logged = false;
  for (const auto& line : log.texts()) {
    // One line must match in full, while the loop also checks that no captured line holds the
    // application key.
    logged = logged || line == "[quorvane] b2: could not set share CORS on quorvane-share-a1b2c3d4e5f6 (Backblaze error "
                               "bad_request: cors) — links will not open in a browser until the rule is applied by "
                               "hand (docs/SHARE-CORS-FIX.md §7)";
    EXPECT_EQ(line.find(b2_.application_key), std::string::npos) << line;
  }
  EXPECT_TRUE(logged);
}

TEST_F(B2ProvisioningTest, SmokeTestFailureSavesNothing) {
  // Moves the public prefix away from the share bucket, so the upload succeeds but reading it back
  // over the public host gives 404.
  bucket_.public_prefix("elsewhere/");
  auto answer = connect();
  ASSERT_FALSE(answer.ok);
  // A failed command's answer is a JSON string, so it is parsed to get the plain text.
  const auto text = json::parse(answer.json).get<std::string>();
  EXPECT_TRUE(text.starts_with("storage check failed: sync transport: storage accepted the upload, but the public "
                               "share URL didn't serve the test file back (public GET failed: HTTP status 404"))
      << text;
  EXPECT_EQ(progress().back(), "test error");
  EXPECT_EQ(setting("r2_endpoint"), "");
  EXPECT_TRUE(bucket_.keys().empty()) << "deleted after the failed read-back";
}

TEST_F(B2ProvisioningTest, DryRun) {
  ::setenv("QUORVANE_DRY_RUN", "", 1);
  auto answer = connect("any-key");
  ASSERT_TRUE(answer.ok) << answer;
  EXPECT_EQ(json::parse(answer.json)["bucket"], "quorvane-share-mockaccount1");
  EXPECT_EQ(progress(), kEightEvents);
  // No recorded call shows that the events came without contact with the B2 fake. The next checks
  // make sure that nothing was saved or announced either.
  EXPECT_TRUE(b2_.calls().empty());
  EXPECT_EQ(setting("r2_endpoint"), "");
  EXPECT_TRUE(library_changes().empty());
  // The dry run still refuses a master key: this id is the tail of the dry-run bucket name,
  // mockaccount1, in other letter case.
  EXPECT_EQ(connect("MockAccount1"), error("This looks like the master application key — Backblaze's S3 API rejects "
                                           "it. Create a standard application key with access to all buckets and "
                                           "paste that instead."));
}

}  // namespace
}  // namespace quorvane::testing
