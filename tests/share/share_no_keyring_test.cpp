// With no keyring to answer, saving a secret fails with a clear error, and the secret is not
// written anywhere else: not to app_meta, not into the error text. The settings still read. A
// shared item is not deleted while the settings that reach its bucket can't be read, and the
// expiry sweep says why it cannot run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "commands/command_fixture.hpp"
#include "commands/item_commands.hpp"
#include "core/settings.hpp"
#include "core/store_fixture.hpp"
#include "library/library_services.hpp"
#include "runtime/clock.hpp"
#include "share/share_commands.hpp"
#include "share/share_expiry.hpp"
#include "share/share_settings.hpp"
#include "share/share_stop.hpp"
#include "support/log_capture.hpp"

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

  // The page's save is all or nothing too: no plain field is kept when a secret can't be.
  Settings from_page;
  from_page.r2Endpoint = "https://page.e.test";
  from_page.sharerName = "Ana";
  from_page.r2SecretAccessKey = std::string(kStoredSecretMarker);
  from_page.workerToken = "page-token-never-in-the-clear";
  auto saved = store_settings_from_page(store(), from_page);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("io: the desktop keyring could not ")) << saved.error().text();
  EXPECT_EQ(*core::get_meta(store(), "r2_endpoint"), std::nullopt);
  EXPECT_EQ(*core::get_meta(store(), "share_sharer_name"), std::nullopt);
  std::string bytes;
  for (const char* suffix : {"", "-wal"}) {
    std::ifstream in(db_path_.string() + suffix, std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(bytes.find("never-in-the-clear"), std::string::npos);
  EXPECT_EQ(bytes.find("page.e.test"), std::string::npos);

  // A secret found as a row stays where it is until a keyring can take it.
  ASSERT_TRUE(core::set_meta(store(), "worker_token", "old-row"));
  auto read = read_share_setting(store(), "worker_token");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), core::CoreError::Kind::Io);
  EXPECT_EQ(*core::get_meta(store(), "worker_token"), "old-row");

  // The settings screen still opens, and says the keyring could not be read where a secret
  // would show (a secret may be stored there; "not set" would invite typing it again).
  ASSERT_TRUE(core::set_meta(store(), "r2_endpoint", "https://e.test"));
  auto page = load_settings_for_page(store());
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->r2Endpoint, "https://e.test");
  EXPECT_EQ(page->workerToken, "(the keyring could not be read)");
  EXPECT_EQ(page->r2SecretAccessKey, "(the keyring could not be read)");
}

class NoKeyringDelete : public quorvane::testing::CommandTest {
 protected:
  void SetUp() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-test-bus", 1);
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    commands::register_item_commands(dispatcher_);
    app_.state().manage(std::make_shared<library::SharingService>(library::SharingService{take_down_share_before_delete}));
    // The Worker's plain settings are there; its token is in the keyring nobody can reach.
    ASSERT_TRUE(core::set_meta(store(), "worker_url", "https://worker.share.test"));
    ASSERT_TRUE(core::set_meta(store(), "r2_public_base_url", "https://pub.share.test"));
  }
  void add_item(const std::string& id, const std::string& state, const std::string& key) {
    std::ofstream(media_root_ / (id + ".mp4")) << id;
    exec("INSERT INTO media_items (id, sha256, rel_path, kind, mime, size_bytes, title, source, created_at, "
         "updated_at, r2_state, r2_key, share_expires_at) VALUES ('" + id + "', 'sha-" + id + "', '" + id +
         ".mp4', 'video', 'video/mp4', 2, 'Demo', 'import', datetime('now'), datetime('now'), '" + state + "', " +
         key + ", '2000-01-01T00:00:00Z')");
  }
};

TEST_F(NoKeyringDelete, ASharedItemStaysUntilItsShareCanBeTakenDown) {
  add_item("shared", "synced", "'sha-shared.mp4'");
  add_item("expired", "expired", "'sha-expired.mp4'");
  add_item("plain", "local", "NULL");
  for (const auto& id : {"shared", "expired", "plain"}) {
    ASSERT_TRUE(invoke("trash_media", std::string(R"({"id":")") + id + R"("})").ok) << id;
  }
  for (const auto& id : {"shared", "expired"}) {
    auto deleted = invoke("delete_media_forever", std::string(R"({"id":")") + id + R"("})");
    EXPECT_FALSE(deleted.ok) << id;
    EXPECT_NE(deleted.json.find("Couldn't stop the share, so nothing was deleted: the desktop keyring could not read"),
              std::string::npos)
        << deleted;
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_items WHERE id = '" + std::string(id) + "'"), 1) << id;
  }
  EXPECT_TRUE(invoke("delete_media_forever", R"({"id":"plain"})").ok) << "nothing of it is public";
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items WHERE id = 'plain'"), 0);

  // The sweep can't reach the bucket either, and says so instead of passing the due shares by.
  quorvane::testing::LogCapture log;
  startup_share_sweep(app_);
  auto lines = log.texts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("sweep_expired_shares failed at startup: io: the desktop keyring could not read"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(text("SELECT r2_key FROM media_items WHERE id = 'shared'"), "sha-shared.mp4");
}

// Past its time, a share whose bucket can't be reached without the keyring is no longer listed as
// synced: it is expired, still public, and says why.
TEST_F(NoKeyringDelete, AShareThatCannotBeTakenDownIsListedAsStillPublic) {
  register_share_commands(dispatcher_);
  add_item("due", "synced", "'sha-due.mp4'");
  add_item("current", "synced", "'sha-current.mp4'");
  exec("UPDATE media_items SET share_expires_at = NULL WHERE id = 'current'");
  quorvane::testing::LogCapture log;
  startup_share_sweep(app_);
  auto listed = invoke("list_shares", "{}");
  ASSERT_TRUE(listed.ok) << listed;
  nlohmann::json by_id;
  for (const auto& share : nlohmann::json::parse(listed.json)) by_id[share["id"].get<std::string>()] = share;
  EXPECT_EQ(by_id["due"]["state"], "expired");
  EXPECT_EQ(by_id["due"]["url"], "https://pub.share.test/sha-due.mp4") << "still public";
  ASSERT_TRUE(by_id["due"]["takedownError"].is_string()) << listed.json;
  EXPECT_TRUE(by_id["due"]["takedownError"].get<std::string>().starts_with("io: the desktop keyring could not read"))
      << by_id["due"];
  EXPECT_EQ(text("SELECT r2_key FROM media_items WHERE id = 'due'"), "sha-due.mp4") << "kept for the next try";
  EXPECT_EQ(by_id["current"]["state"], "synced");
  EXPECT_FALSE(by_id["current"].contains("takedownError"));
}

}  // namespace
}  // namespace quorvane::share
