/*
 * Gives a test its own folders, environment and open store, and puts the environment back
 * afterwards. StoreTest declares its TempHome before the store, so the variables are switched
 * before SetUp opens the database, and the store is destroyed before they are restored and the
 * folder object goes. The SQL helpers all use the store's write connection, which lets tests
 * prepare and inspect rows without the functions they are checking.
 */
#pragma once
// A store on a fresh app.db in a temporary home (HOME and the XDG variables point inside it),
// with helpers that write and read rows directly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sql.hpp"
#include "core/store.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::testing {

// Points HOME, XDG_DATA_HOME and XDG_CONFIG_HOME into a temporary folder for one test.
class TempHome {
 public:
  // The home is a subfolder, so a test can place its database and library beside it under root().
  TempHome() {
    home_ = dir_.path() / "home";
    std::filesystem::create_directories(home_);
    set("HOME", home_);
    set("XDG_DATA_HOME", home_ / ".local" / "share");
    set("XDG_CONFIG_HOME", home_ / ".config");
  }
  // A copy would hold the same saved values and restore the environment a second time, possibly in
  // the middle of a test.
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  // Tells a variable that was unset from one that was empty: the first is removed again, the
  // second is set back to its empty value.
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& root() const { return dir_.path(); }

  // Remembers a variable's value the first time it is set here. A second call for the same name
  // must not overwrite that, or the destructor would restore a temporary path.
  void set(const std::string& name, const std::filesystem::path& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  TempDir dir_;
  std::filesystem::path home_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Tests fill this with designated initialisers, which must follow the order of the fields. The
// defaults describe a live, local, imported item.
struct MediaRow {
  std::string id;
  std::string created_at = "2024-01-01 10:00:00";
  std::string rel_path = "";
  std::optional<std::string> title = "Title";
  std::optional<std::string> shared_from_url;
  std::optional<std::string> deleted_at;
  std::string r2_state = "local";
  std::optional<std::string> source = "import";
};

class StoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so store() is not reached with an
  // empty pointer.
  void SetUp() override {
    db_path_ = home_.root() / "app.db";
    media_root_ = home_.root() / "library";
    std::filesystem::create_directories(media_root_);
    auto opened = core::open_store(db_path_, media_root_);
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = std::move(*opened);
  }

  core::Store& store() { return *store_; }

  void exec(const std::string& script) {
    auto done = store_->write().with([&](sqlite::Database& db) { return db.exec(script); });
    ASSERT_TRUE(done) << done.error() << "\nin: " << script;
  }

  // Returns -1 when the query fails or gives no row, which keeps that apart from a real count of
  // 0.
  std::int64_t count(const std::string& query) {
    auto value = store_->write().with(
        [&](sqlite::Database& db) { return core::sql::first_value<std::int64_t>(db, query); });
    EXPECT_TRUE(value) << value.error().text();
    return value && *value ? **value : -1;
  }

  // The outer optional means no row and the inner one a NULL column; both are returned as nullopt.
  std::optional<std::string> text(const std::string& query) {
    auto value = store_->write().with(
        [&](sqlite::Database& db) { return core::sql::first_value<std::optional<std::string>>(db, query); });
    EXPECT_TRUE(value) << value.error().text();
    return value && *value ? **value : std::nullopt;
  }

  // The hash is built from the id, so rows with different ids never share one. The creation time
  // also fills updated_at.
  void insert_media(const MediaRow& row) {
    auto done = store_->write().with([&](sqlite::Database& db) {
      return core::sql::execute(db,
                                "INSERT INTO media_items (id, sha256, rel_path, kind, mime, title, source, "
                                "shared_from_url, r2_state, created_at, updated_at, deleted_at) VALUES (?1, "
                                "'sha-' || ?1, ?2, 'video', 'video/mp4', ?3, ?4, ?5, ?6, ?7, ?7, ?8)",
                                row.id, row.rel_path, row.title, row.source, row.shared_from_url, row.r2_state,
                                row.created_at, row.deleted_at);
    });
    ASSERT_TRUE(done) << done.error().text();
  }

  TempHome home_;
  std::filesystem::path db_path_;
  std::filesystem::path media_root_;
  std::unique_ptr<core::Store> store_;
};

}  // namespace quorvane::testing
