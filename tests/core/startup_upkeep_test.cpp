// Choosing the library folder, clearing leftovers and settling half-done uploads at start.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/startup_upkeep.hpp"
#include "core/store_fixture.hpp"
#include "runtime/log.hpp"

namespace quorvane::core {
namespace {

namespace fs = std::filesystem;
using testing::MediaRow;
using testing::StoreTest;
using testing::TempHome;

TEST(ResolveMediaRoot, OnlyAnExistingAbsoluteFolderIsTaken) {
  TempHome home;
  const fs::path data = home.root() / "data";
  const fs::path chosen = home.root() / "my library";
  const fs::path a_file = home.root() / "plain-file";
  const fs::path fallback = home.home() / "Videos" / "quorvane";
  fs::create_directories(data);
  fs::create_directories(chosen);
  std::ofstream(a_file) << "x";
  // Swallows log output while the bad folder choices are tried. The sink belongs to the whole
  // process, so it is reset at the end of the test.
  logging::set_sink([](std::string_view) {});

  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no media_root.txt
    fs::path expected;
  };
  // Surrounding spaces and the line break are stripped from the file's text, while the space
  // inside "my library" must survive.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, fallback},
      {"existing folder with spaces and a line break", "  " + chosen.string() + "\n", chosen},
      {"relative path", "library\n", fallback},
      {"absolute path that does not exist", (home.root() / "nowhere").string(), fallback},
      {"a file, not a folder", a_file.string(), fallback},
      {"empty", "", fallback},
  };
  for (const auto& c : cases) {
    // Clears what the previous case wrote, so the case without a file really starts without one.
    fs::remove(data / "media_root.txt");
    if (c.file) std::ofstream(data / "media_root.txt") << *c.file;
    EXPECT_EQ(resolve_media_root(data, fallback), c.expected) << c.name;
    if (c.file) {
      EXPECT_TRUE(fs::exists(data / "media_root.txt")) << "left as it was: " << c.name;
    }
  }
  // With neither a chosen folder nor a fallback, the library lands in "media" under the data
  // folder.
  fs::remove(data / "media_root.txt");
  EXPECT_EQ(resolve_media_root(data, std::nullopt), data / "media");
  logging::set_sink({});
}

// The time is set after the write because writing would move it to the present. The temporary
// stream closes at the end of its statement, before last_write_time runs.
void touch(const fs::path& path, std::chrono::system_clock::time_point when) {
  std::ofstream(path) << "x";
  fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

TEST(LibraryLeftovers, ImportFilesGoAfterAnHourUrlFoldersAlways) {
  TempHome home;
  const fs::path root = home.root() / "library";
  fs::create_directories(root);
  // The same instant stamps the files and is passed to the cleanup, so the 59 and 61 minute cases
  // do not depend on how long the test takes.
  const auto now = std::chrono::system_clock::now();
  using std::chrono::minutes;
  touch(root / ".quorvane-import-abc", now - minutes(120));
  touch(root / ".quorvane-import-61", now - minutes(61));
  touch(root / ".quorvane-import-59", now - minutes(59));
  touch(root / ".quorvane-import-recent", now - minutes(10));
  // Ten hours old, but without the dash that ends the prefix, so it stays. ".quorvane-urlish"
  // tests the same rule for the other prefix.
  touch(root / ".quorvane-import", now - minutes(600));
  touch(root / "kept.mp4", now - minutes(600));
  fs::create_directories(root / ".quorvane-url-job1" / "inner");
  std::ofstream(root / ".quorvane-url-job1" / "inner" / "part.bin") << "x";
  touch(root / ".quorvane-url-file", now);
  fs::create_directories(root / ".quorvane-urlish");

  // The two removed are those aged 120 and 61 minutes.
  EXPECT_EQ(remove_stale_import_files(root, now), 2u);
  // The job folder counts once, whatever it contains, and a plain file with the same prefix is the
  // second. Age plays no part here: that file is stamped with the current time.
  EXPECT_EQ(remove_orphaned_url_dirs(root), 2u);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(root)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".quorvane-import-59", ".quorvane-import-recent", ".quorvane-import",
                                          "kept.mp4", ".quorvane-urlish"}));
  // A folder that does not exist yields zero, not an error.
  EXPECT_EQ(remove_stale_import_files(root / "missing", now), 0u);
}

TEST_F(StoreTest, UploadsLeftRunningAreSettledByTheirExpiry) {
  insert_media({.id = "past", .r2_state = "uploading"});
  insert_media({.id = "future", .r2_state = "uploading"});
  insert_media({.id = "no-expiry", .r2_state = "uploading"});
  insert_media({.id = "synced", .r2_state = "synced"});
  exec("UPDATE media_items SET share_expires_at = '2001-01-01T00:00:00Z' WHERE id = 'past'");
  exec("UPDATE media_items SET share_expires_at = '2999-01-01T00:00:00Z' WHERE id = 'future'");
  // Three rows are changed but two ids are returned: the upload whose share has run out becomes
  // expired and is not reported as interrupted.
  auto interrupted = mark_interrupted_uploads(store());
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(std::set<std::string>(interrupted->begin(), interrupted->end()),
            (std::set<std::string>{"future", "no-expiry"}));
  // The inner query sorts by id so that the joined text has a predictable order.
  EXPECT_EQ(text("SELECT group_concat(id || '=' || r2_state) FROM (SELECT * FROM media_items ORDER BY id)"),
            "future=interrupted,no-expiry=interrupted,past=expired,synced=synced");
}

}  // namespace
}  // namespace quorvane::core
