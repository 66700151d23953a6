// The library folder's names kept in memory: listings flag files created, deleted, renamed and
// moved behind the app's back as the disk says, from memory while the watch holds, and from
// the disk after an overflow or a lost watch until the folder is read again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/file_presence_cache.hpp"
#include "core/library_listing.hpp"
#include "core/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MediaRow;
using testing::StoreTest;

void touch(const fs::path& file) { std::ofstream(file) << "x"; }

// The listing's flag beside what the disk says (links followed) for every listed item.
void expect_flags_match_disk(Store& store, const fs::path& root) {
  auto page = list_media_page(store, 500);
  ASSERT_TRUE(page) << page.error().text();
  for (const MediaItem& item : *page) {
    SCOPED_TRACE(item.rel_path);
    std::error_code ec;
    const fs::path file = fs::path(item.rel_path).is_absolute() ? fs::path(item.rel_path) : root / item.rel_path;
    const bool there = !item.rel_path.empty() && fs::exists(file, ec);
    EXPECT_EQ(item.media_missing || item.remote_playback, !there);
  }
}

class FilePresenceCacheTest : public StoreTest {
 protected:
  void add_items(const std::vector<std::string>& names) {
    for (const auto& name : names) insert_media({.id = name, .rel_path = name});
  }
};

// Each step changes the folder as another program would; the next listing tells it, and the
// cache still answers from memory.
TEST_F(FilePresenceCacheTest, ListingsFollowFilesChangedBehindTheApp) {
  const fs::path outside = home_.root() / "outside";
  fs::create_directories(outside);
  add_items({"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4", "f.mp4", "g.mp4", "h.mp4"});
  for (const char* name : {"a.mp4", "c.mp4", "e.mp4", "g.mp4"}) touch(media_root_ / name);
  touch(outside / "f.mp4");
  touch(outside / "target.mp4");

  store().file_presence().start();
  ASSERT_TRUE(store().file_presence().wait_whole(10s));
  expect_flags_match_disk(store(), media_root_);

  struct Step {
    const char* what;
    std::function<void()> change;
    std::map<std::string, bool> present;  // the items this step is about
  };
  const std::vector<Step> steps = {
      {"deleted", [&] { fs::remove(media_root_ / "a.mp4"); }, {{"a.mp4", false}}},
      {"added", [&] { touch(media_root_ / "b.mp4"); }, {{"b.mp4", true}}},
      {"renamed", [&] { fs::rename(media_root_ / "c.mp4", media_root_ / "d.mp4"); },
       {{"c.mp4", false}, {"d.mp4", true}}},
      {"moved out", [&] { fs::rename(media_root_ / "e.mp4", outside / "e.mp4"); }, {{"e.mp4", false}}},
      {"moved in", [&] { fs::rename(outside / "f.mp4", media_root_ / "f.mp4"); }, {{"f.mp4", true}}},
      {"renamed over another", [&] { fs::rename(media_root_ / "d.mp4", media_root_ / "g.mp4"); },
       {{"d.mp4", false}, {"g.mp4", true}}},
      // A link's target may change unseen, so links are looked up on the disk.
      {"became a link", [&] { fs::create_symlink(outside / "target.mp4", media_root_ / "h.mp4"); },
       {{"h.mp4", true}}},
      {"link's target deleted", [&] { fs::remove(outside / "target.mp4"); }, {{"h.mp4", false}}},
      {"added again", [&] { touch(media_root_ / "a.mp4"); }, {{"a.mp4", true}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    auto page = list_media_page(store(), 500);
    ASSERT_TRUE(page);
    for (const MediaItem& item : *page) {
      if (auto expected = step.present.find(item.id); expected != step.present.end()) {
        EXPECT_EQ(item.media_missing, !expected->second) << item.id;
      }
    }
    expect_flags_match_disk(store(), media_root_);
    EXPECT_TRUE(store().file_presence().whole());
  }
}

// Paths the cache cannot answer for (subfolders, "..", absolute, links, an empty path, a
// folder) are looked up on the disk and flagged as the one-item check flags them.
TEST_F(FilePresenceCacheTest, PathsBeyondPlainNamesAreLookedUpOnDisk) {
  const fs::path outside = home_.root() / "outside.mp4";
  touch(outside);
  touch(media_root_ / "here.mp4");
  fs::create_directories(media_root_ / "sub");
  touch(media_root_ / "sub" / "deep.mp4");
  fs::create_symlink(outside, media_root_ / "link.mp4");
  const std::vector<MediaRow> rows = {
      {.id = "here", .rel_path = "here.mp4"},           {.id = "deep", .rel_path = "sub/deep.mp4"},
      {.id = "back", .rel_path = "../library/here.mp4"}, {.id = "link", .rel_path = "link.mp4"},
      {.id = "absolute", .rel_path = outside.string()},  {.id = "dir", .rel_path = "sub"},
      {.id = "empty", .rel_path = ""},                   {.id = "dot", .rel_path = "."},
  };
  for (const auto& row : rows) insert_media(row);
  store().file_presence().start();
  ASSERT_TRUE(store().file_presence().wait_whole(10s));
  expect_flags_match_disk(store(), media_root_);
  // Changed behind the app: each is still told right.
  fs::remove(media_root_ / "sub" / "deep.mp4");
  fs::remove(outside);
  expect_flags_match_disk(store(), media_root_);
  EXPECT_TRUE((*get_media_item(store(), "deep"))->media_missing);
  EXPECT_TRUE((*get_media_item(store(), "link"))->media_missing);
  EXPECT_FALSE((*get_media_item(store(), "back"))->media_missing);
}

// Changes beyond the kernel's event queue are dropped with an overflow: the listing must not
// answer from the names it has (a file created after the overflow has no event), but from
// the disk, until the folder is read again. No thread drains the queue here, so it fills.
TEST_F(FilePresenceCacheTest, AnOverflowFallsBackToTheDiskUntilReadAgain) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  limit_file >> limit;
  if (limit <= 0 || limit > 100000) GTEST_SKIP() << "event queue of " << limit;
  add_items({"kept.mp4", "deleted.mp4", "late.mp4"});
  touch(media_root_ / "kept.mp4");
  touch(media_root_ / "deleted.mp4");
  FilePresenceCache& cache = store().file_presence();
  ASSERT_TRUE(cache.fill());

  fs::create_directories(home_.root() / "spill");
  for (long i = 0; i <= limit; ++i) touch(home_.root() / "spill" / std::to_string(i));
  for (long i = 0; i <= limit; ++i) fs::rename(home_.root() / "spill" / std::to_string(i), media_root_ / std::to_string(i));
  fs::remove(media_root_ / "deleted.mp4");
  touch(media_root_ / "late.mp4");

  const std::map<std::string, bool> present = {{"kept.mp4", true}, {"deleted.mp4", false}, {"late.mp4", true}};
  for (bool read_again : {false, true}) {
    SCOPED_TRACE(read_again ? "read again" : "after the overflow");
    if (read_again) {
      EXPECT_TRUE(cache.fill());
    } else {
      EXPECT_FALSE(cache.whole());
    }
    auto page = list_media_page(store(), 10);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 3u);
    for (const MediaItem& item : *page) EXPECT_EQ(item.media_missing, !present.at(item.id)) << item.id;
  }
  EXPECT_TRUE(cache.whole());
}

// The watched folder moved away, deleted, or its parent moved (the path then leads elsewhere,
// with no event on the folder itself): listings answer from the disk at the path at once, and
// the background thread reads the folder found there once a listing asks.
TEST(FilePresenceCache, ALostWatchFallsBackAndFollowsTheFolderNowAtThePath) {
  testing::TempDir temp;
  const fs::path parent = temp / "parent";
  const fs::path folder = parent / "library";
  fs::create_directories(folder);
  touch(folder / "a.mp4");
  std::vector<MediaItem> items(2);
  items[0].rel_path = "a.mp4";
  items[1].rel_path = "b.mp4";
  FilePresenceCache cache(folder);
  const auto flags = [&] {
    cache.set_flags(items);
    return std::vector<bool>{items[0].media_missing, items[1].media_missing};
  };
  cache.start();
  ASSERT_TRUE(cache.wait_whole(10s));
  ASSERT_EQ(flags(), (std::vector<bool>{false, true}));

  struct Loss {
    const char* what;
    std::function<void()> lose;     // leaves a folder holding only b.mp4 at the path
    std::function<void()> restore;  // puts a folder holding only a.mp4 back
  };
  const std::vector<Loss> losses = {
      {"folder moved",
       [&] {
         fs::rename(folder, temp / "moved");
         fs::create_directories(folder);
         touch(folder / "b.mp4");
       },
       [&] {
         fs::remove_all(folder);
         fs::rename(temp / "moved", folder);
       }},
      {"folder deleted",
       [&] {
         fs::remove_all(folder);
         fs::create_directories(folder);
         touch(folder / "b.mp4");
       },
       [&] {
         fs::remove_all(folder);
         fs::create_directories(folder);
         touch(folder / "a.mp4");
       }},
      {"parent moved",
       [&] {
         fs::rename(parent, temp / "old-parent");
         fs::create_directories(folder);
         touch(folder / "b.mp4");
       },
       [&] {
         fs::remove_all(parent);
         fs::rename(temp / "old-parent", parent);
       }},
  };
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.what);
    loss.lose();
    EXPECT_EQ(flags(), (std::vector<bool>{true, false}));
    ASSERT_TRUE(cache.wait_whole(10s));
    EXPECT_EQ(flags(), (std::vector<bool>{true, false}));
    // The new folder is the one watched now.
    fs::remove(folder / "b.mp4");
    EXPECT_EQ(flags(), (std::vector<bool>{true, true}));
    EXPECT_TRUE(cache.whole());

    loss.restore();
    EXPECT_EQ(flags(), (std::vector<bool>{false, true}));
    ASSERT_TRUE(cache.wait_whole(10s));
    EXPECT_EQ(flags(), (std::vector<bool>{false, true}));
  }

  // No folder at the path at all: every file is missing, and one appearing later is read.
  fs::rename(folder, temp / "gone");
  EXPECT_EQ(flags(), (std::vector<bool>{true, true}));
  EXPECT_FALSE(cache.wait_whole(10s));
  EXPECT_EQ(flags(), (std::vector<bool>{true, true}));
  fs::rename(temp / "gone", folder);
  EXPECT_EQ(flags(), (std::vector<bool>{false, true}));
  EXPECT_TRUE(cache.wait_whole(10s));
}

}  // namespace
}  // namespace quorvane::core
