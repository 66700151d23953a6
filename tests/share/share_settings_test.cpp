// Share settings on a real store and a real keyring: a private gnome-keyring in a private D-Bus
// session (tests/support/with-keyring runs this binary). The secrets go to the keyring and
// nowhere else; a secret left as an app_meta row is moved once and the row deleted; the
// transport is chosen from what is stored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/settings.hpp"
#include "core/store_fixture.hpp"
#include "secrets/keyring.hpp"
#include "share/share_settings.hpp"
#include "share/share_transport.hpp"

namespace quorvane::share {
namespace {

class ShareSettingsTest : public quorvane::testing::StoreTest {
 protected:
  void SetUp() override {
    // Never the user's own keyring.
    const char* inside = std::getenv("QUORVANE_IN_PRIVATE_KEYRING");
    ASSERT_TRUE(inside && std::string(inside) == "1") << "run through tests/support/with-keyring";
    StoreTest::SetUp();
    // Each case starts from an empty keyring.
    for (const auto& field : kShareSettingFields) {
      if (field.secret) {
        ASSERT_TRUE(secrets::remove_secret(field.key));
      }
    }
  }

  std::optional<std::string> meta(std::string_view key) { return *core::get_meta(store(), key); }

  // Everything SQLite wrote for this library: the database, its WAL and shared memory.
  std::string database_bytes() {
    std::string bytes;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::ifstream in(db_path_.string() + suffix, std::ios::binary);
      bytes.append(std::istreambuf_iterator<char>(in), {});
    }
    return bytes;
  }
};

Settings full_settings() {
  return {"https://acct.r2.cloudflarestorage.com", "quorvane-share", "AKID-plain",
          "r2-secret-9f3a2c71e0",                  "https://pub.example.test/", "https://w.example.test",
          "worker-token-77d1c0b4",                 "  Ana  "};
}

TEST_F(ShareSettingsTest, FreshLibraryLoadsEightEmptyValues) {
  auto loaded = load_share_settings(store());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, Settings{});
  EXPECT_FALSE(share_configured(store()));
}

TEST_F(ShareSettingsTest, SecretsGoToTheKeyringOnlyAndValuesStayAsGiven) {
  Settings settings = full_settings();
  ASSERT_TRUE(store_share_settings(store(), settings));

  auto loaded = load_share_settings(store());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, settings) << "stored untrimmed, read back exactly";

  EXPECT_EQ(meta("share_sharer_name"), "  Ana  ");
  EXPECT_EQ(meta("r2_access_key_id"), "AKID-plain");
  EXPECT_EQ(meta("worker_token"), std::nullopt);
  EXPECT_EQ(meta("r2_secret_access_key"), std::nullopt);
  EXPECT_EQ(*secrets::read_secret("worker_token"), "worker-token-77d1c0b4");
  EXPECT_EQ(*secrets::read_secret("r2_secret_access_key"), "r2-secret-9f3a2c71e0");

  std::string bytes = database_bytes();
  EXPECT_NE(bytes.find("AKID-plain"), std::string::npos) << "the scan sees plain settings";
  EXPECT_EQ(bytes.find("worker-token-77d1c0b4"), std::string::npos);
  EXPECT_EQ(bytes.find("r2-secret-9f3a2c71e0"), std::string::npos);

  settings.workerToken = "";
  ASSERT_TRUE(store_share_settings(store(), settings));
  EXPECT_EQ(load_share_settings(store())->workerToken, "") << "an empty secret is stored as empty";
}

TEST_F(ShareSettingsTest, SecretLeftInAppMetaIsMovedOnceAndTheRowDeleted) {
  ASSERT_TRUE(core::set_meta(store(), "worker_token", "legacy-token"));
  ASSERT_TRUE(core::set_meta(store(), "r2_secret_access_key", "legacy-secret"));
  ASSERT_TRUE(secrets::write_secret("r2_secret_access_key", "newer-secret"));

  ASSERT_TRUE(move_share_secrets_to_keyring(store()));
  EXPECT_EQ(meta("worker_token"), std::nullopt);
  EXPECT_EQ(meta("r2_secret_access_key"), std::nullopt);
  EXPECT_EQ(*secrets::read_secret("worker_token"), "legacy-token");
  EXPECT_EQ(*secrets::read_secret("r2_secret_access_key"), "newer-secret") << "the keyring's own value wins";

  // A row that appears later (an older build wrote it) is moved by the next read.
  ASSERT_TRUE(core::set_meta(store(), "worker_token", "written-again"));
  EXPECT_EQ(*read_share_setting(store(), "worker_token"), std::optional<std::string>("legacy-token"));
  EXPECT_EQ(meta("worker_token"), std::nullopt);
}

TEST_F(ShareSettingsTest, AMovedSecretLeavesNoBytesInTheDatabaseFiles) {
  // Rows of an older build, with neighbours, written through to the database file itself.
  ASSERT_TRUE(core::set_meta(store(), "share_sharer_name", "Ana"));
  ASSERT_TRUE(core::set_meta(store(), "worker_token", "legacy-token-5be0c9d2"));
  ASSERT_TRUE(core::set_meta(store(), "r2_secret_access_key", "legacy-secret-04aa71fe"));
  ASSERT_TRUE(core::set_meta(store(), "r2_bucket", "quorvane-share"));
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_NE(database_bytes().find("legacy-token-5be0c9d2"), std::string::npos) << "the scan sees the rows";

  ASSERT_TRUE(move_share_secrets_to_keyring(store()));
  std::string bytes = database_bytes();
  EXPECT_EQ(bytes.find("legacy-token-5be0c9d2"), std::string::npos);
  EXPECT_EQ(bytes.find("legacy-secret-04aa71fe"), std::string::npos);
  EXPECT_NE(bytes.find("quorvane-share"), std::string::npos) << "the neighbours stay";

  // A save that drops a secret row of an older build overwrites it too.
  ASSERT_TRUE(core::set_meta(store(), "worker_token", "legacy-again-c3d19e07"));
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(store_settings_from_page(store(), full_settings()));
  EXPECT_EQ(database_bytes().find("legacy-again-c3d19e07"), std::string::npos);
  EXPECT_EQ(*secrets::read_secret("worker_token"), "worker-token-77d1c0b4");
}

TEST_F(ShareSettingsTest, TransportFollowsTheStoredSettings) {
  EXPECT_EQ(load_share_transport(store()).error().text(),
            "sync transport: Sharing not configured — connect Cloudflare (or add R2 credentials) in Settings");

  Settings settings = full_settings();
  ASSERT_TRUE(store_share_settings(store(), settings));
  ASSERT_TRUE(share_configured(store()));
  auto transport = load_share_transport(store());
  ASSERT_TRUE(transport) << transport.error().text();
  ASSERT_TRUE(std::holds_alternative<WorkerTransport>(*transport)) << "the Worker wins when both are complete";
  EXPECT_EQ(std::get<WorkerTransport>(*transport).token, "worker-token-77d1c0b4");

  settings.workerUrl = "http://w.example.test";
  ASSERT_TRUE(store_share_settings(store(), settings));
  EXPECT_EQ(load_share_transport(store()).error().text(),
            "sync transport: Worker URL must be https://, got: http://w.example.test")
      << "no fallback to S3 once the Worker is configured";

  settings.workerUrl = "   ";
  ASSERT_TRUE(store_share_settings(store(), settings));
  transport = load_share_transport(store());
  ASSERT_TRUE(transport) << transport.error().text();
  ASSERT_TRUE(std::holds_alternative<S3Transport>(*transport));
  EXPECT_EQ(std::get<S3Transport>(*transport).credentials.secret_access_key, "r2-secret-9f3a2c71e0");
  EXPECT_EQ(std::get<S3Transport>(*transport).credentials.region, "auto");

  settings.r2SecretAccessKey = " ";
  ASSERT_TRUE(store_share_settings(store(), settings));
  EXPECT_FALSE(share_configured(store()));
  EXPECT_FALSE(load_share_transport(store()));
}

}  // namespace
}  // namespace quorvane::share
