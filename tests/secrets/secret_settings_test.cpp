// Secret settings on a real store and a real keyring (tests/support/with-keyring runs this
// binary): whichever way a secret arrives, written, moved from an old row or removed, afterwards
// its value lives in the keyring only, never as an app_meta row or anywhere in the database files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/settings.hpp"
#include "core/store_fixture.hpp"
#include "secrets/keyring.hpp"
#include "secrets/secret_settings.hpp"
#include "support/child_processes.hpp"
#include "support/keyring_daemon.hpp"

namespace quorvane::secrets {
namespace {

constexpr std::string_view kKey = "test_api_key";

class SecretSettingsTest : public quorvane::testing::StoreTest {
 protected:
  void SetUp() override {
    // Never the user's own keyring.
    const char* inside = std::getenv("QUORVANE_IN_PRIVATE_KEYRING");
    ASSERT_TRUE(inside && std::string(inside) == "1") << "run through tests/support/with-keyring";
    StoreTest::SetUp();
    ASSERT_TRUE(remove_secret(kKey));
  }

  std::optional<std::string> row() { return *core::get_meta(store(), kKey); }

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

TEST_F(SecretSettingsTest, AWrittenSecretIsInTheKeyringAndNowhereInTheDatabase) {
  ASSERT_TRUE(core::set_meta(store(), kKey, "old-row-value"));
  ASSERT_TRUE(write_setting_secret(store(), kKey, "sk-written-5d41402a"));
  EXPECT_EQ(*read_secret(kKey), "sk-written-5d41402a");
  EXPECT_EQ(row(), std::nullopt) << "the old row goes, and no new one is made";
  EXPECT_EQ(database_bytes().find("sk-written-5d41402a"), std::string::npos);
  EXPECT_EQ(*read_setting_secret(store(), kKey), std::optional<std::string>("sk-written-5d41402a"));
}

TEST_F(SecretSettingsTest, AnOldRowIsMovedOnceAndTheKeyringsOwnValueWins) {
  ASSERT_TRUE(core::set_meta(store(), kKey, "sk-legacy-7c6a180b"));
  EXPECT_EQ(*read_setting_secret(store(), kKey), std::optional<std::string>("sk-legacy-7c6a180b"));
  EXPECT_EQ(*read_secret(kKey), "sk-legacy-7c6a180b");
  EXPECT_EQ(row(), std::nullopt);

  ASSERT_TRUE(core::set_meta(store(), kKey, "sk-stale-row"));
  EXPECT_EQ(*read_setting_secret(store(), kKey), std::optional<std::string>("sk-legacy-7c6a180b"));
  EXPECT_EQ(row(), std::nullopt);
}

TEST_F(SecretSettingsTest, RemovingForgetsBothTheKeyringItemAndAnOldRow) {
  ASSERT_TRUE(write_setting_secret(store(), kKey, "sk-to-forget"));
  ASSERT_TRUE(core::set_meta(store(), kKey, "sk-old-row"));
  ASSERT_TRUE(remove_setting_secret(store(), kKey));
  EXPECT_EQ(*read_secret(kKey), std::nullopt);
  EXPECT_EQ(row(), std::nullopt);
  EXPECT_EQ(*read_setting_secret(store(), kKey), std::nullopt);
}

// Without a session bus nothing is started to provide one (GLib would autolaunch a bus, and the
// bus a keyring daemon, both outliving this process): every call says the keyring is unavailable.
TEST_F(SecretSettingsTest, WithoutASessionBusTheKeyringIsUnavailableAndNothingIsLaunched) {
  struct SavedVariable {
    const char* name;
    std::optional<std::string> value;
    explicit SavedVariable(const char* n) : name(n) {
      if (const char* v = std::getenv(n)) value = v;
      ::unsetenv(n);
    }
    ~SavedVariable() {
      if (value) ::setenv(name, value->c_str(), 1);
    }
  };
  const SavedVariable bus("DBUS_SESSION_BUS_ADDRESS");
  const SavedVariable runtime_dir("XDG_RUNTIME_DIR");
  const auto read = read_secret(kKey);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "the desktop keyring could not read `test_api_key`: no D-Bus session bus is running");
  const auto written = write_setting_secret(store(), kKey, "sk-nowhere-9f86d081");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().text().find("the desktop keyring could not store `test_api_key`: no D-Bus session bus"),
            std::string::npos)
      << written.error().text();
  EXPECT_EQ(database_bytes().find("sk-nowhere-9f86d081"), std::string::npos);
  const auto removed = remove_secret(kKey);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "the desktop keyring could not remove `test_api_key`: no D-Bus session bus is running");
  // An autolaunch runs dbus-launch as a child of this process, from whichever thread.
  for (const auto& [pid, command] : testing::children_of(::getpid())) {
    ADD_FAILURE() << "a child was started: " << pid << " " << command;
  }
}

// The keyring daemon restarted while the app runs, as a desktop session may restart it: each
// kind of call, made first after a restart, reaches the new daemon and the same keyring.
TEST_F(SecretSettingsTest, AfterTheKeyringDaemonRestartsEveryCallReachesTheNewOne) {
  // Once restarted, the keyring is as a desktop's is, kept in its login keyring on disk (the
  // daemon with-keyring starts first keeps what it is given in memory only).
  ASSERT_TRUE(testing::stop_keyring_daemon());
  ASSERT_TRUE(testing::start_keyring_daemon());
  ASSERT_TRUE(write_secret(kKey, "sk-before-restart"));
  const auto held = [] {
    auto read = read_secret(kKey);
    EXPECT_TRUE(read) << (read ? "" : read.error());
    return read ? *read : std::optional<std::string>("(not read)");
  };
  struct Step {
    const char* what;
    std::function<void()> call;
  };
  const Step steps[] = {
      {"read", [&] { EXPECT_EQ(held(), "sk-before-restart"); }},
      {"store", [] { EXPECT_TRUE(write_secret(kKey, "sk-after-restart")); }},
      {"read what was stored", [&] { EXPECT_EQ(held(), "sk-after-restart"); }},
      {"remove", [] { EXPECT_TRUE(remove_secret(kKey)); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const auto before = testing::keyring_daemon_pid();
    ASSERT_TRUE(testing::stop_keyring_daemon());
    ASSERT_TRUE(testing::start_keyring_daemon());
    ASSERT_NE(testing::keyring_daemon_pid(), before) << "not a new daemon";
    step.call();
  }
  EXPECT_EQ(held(), std::nullopt);
}

}  // namespace
}  // namespace quorvane::secrets
