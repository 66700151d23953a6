// The one-time thumbnail upgrade over a real library: every content's thumbnail made again
// (trashed items too, missing files skipped), announced once, and never run twice.
#include <gtest/gtest.h>

#include <fstream>

#include "core/settings.hpp"
#include "core/store_fixture.hpp"
#include "library/media_fixtures.hpp"
#include "library/media_import.hpp"
#include "library/thumbnail_upgrade.hpp"
#include "shell/headless_shell.hpp"
#include "support/log_capture.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

// Imports real fixture media into the temporary store, so rows, media files and thumbnails all
// exist before a test spoils some of them.
class ThumbnailUpgradeTest : public StoreTest {
 protected:
  core::MediaItem import(const fs::path& source) {
    // A failed import is recorded but does not stop the test, since a gtest ASSERT cannot return
    // from a function with a result. The caller then gets an empty item.
    auto item = library::import_media_file(store(), source, "import");
    EXPECT_TRUE(item) << source << ": " << item.error().text();
    return item.value_or(core::MediaItem{});
  }
  // What an older build left: a small thumbnail at the old size.
  void make_stale(const core::MediaItem& item) {
    // Stops this helper alone when there is no thumbnail; the calling test carries on with its
    // failure recorded.
    ASSERT_TRUE(item.thumb_path) << item.rel_path;
    // Three bytes serve as the marker: a size of 3 later means untouched, and more than 100 means
    // made again.
    std::ofstream(media_root_ / *item.thumb_path, std::ios::binary) << "old";
  }
  std::uintmax_t thumb_size(const core::MediaItem& item) { return fs::file_size(media_root_ / *item.thumb_path); }
  std::vector<shell::DeliveredEvent> changes() {
    std::vector<shell::DeliveredEvent> out;
    for (const auto& event : app_.delivered_events()) {
      if (event.name == "library:changed") out.push_back(event);
    }
    return out;
  }

  const MediaFixtures& media = MediaFixtures::get();
  shell::HeadlessShell app_;
};

TEST_F(ThumbnailUpgradeTest, EveryThumbnailIsMadeAgainOnceAndAnnounced) {
  const auto clip = import(media / "clip.mp4");
  const auto still = import(media / "still.png");
  const auto trashed = import(media / "Clip.MOV");
  const auto gone = import(media / "short.mp4");
  exec("UPDATE media_items SET deleted_at = datetime('now') WHERE id = '" + trashed.id + "'");
  // Only the media file goes; its row and stale thumbnail stay, so the upgrade meets an item it
  // cannot redo.
  fs::remove(media_root_ / gone.rel_path);
  for (const auto& item : {clip, still, trashed, gone}) make_stale(item);

  // Capture starts after the imports, so the exact comparison below sees just what the upgrade
  // logs.
  LogCapture log;
  // Four items less the one with no file gives 3; the trashed item still counts.
  EXPECT_EQ(library::upgrade_thumbnails_v2(app_, store()), 3u);
  for (const auto& item : {clip, still, trashed}) EXPECT_GT(thumb_size(item), 100u) << item.rel_path;
  EXPECT_EQ(thumb_size(gone), 3u) << "no file, nothing to make it from";
  EXPECT_EQ(log.texts(), std::vector<std::string>{"quorvane: regenerated 3 thumbnail(s) at the new size"});
  const auto sent = changes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload_json, R"({"reason":"thumbs-upgraded"})");
  EXPECT_EQ(core::get_meta(store(), library::kThumbnailsUpgradedKey).value(), "1");

  // Done once per library: a later start changes nothing and says nothing.
  make_stale(clip);
  // The clip is stale again and its file is present, so a result of 0 with the size still 3 shows
  // that the stored mark stops the work, not a lack of anything to do.
  EXPECT_EQ(library::upgrade_thumbnails_v2(app_, store()), 0u);
  EXPECT_EQ(thumb_size(clip), 3u);
  EXPECT_EQ(changes().size(), 1u);
}

TEST_F(ThumbnailUpgradeTest, ALibraryWithEveryFileMissingIsMarkedDoneSilently) {
  const auto clip = import(media / "clip.mp4");
  fs::remove(media_root_ / clip.rel_path);
  LogCapture log;
  EXPECT_EQ(library::upgrade_thumbnails_v2(app_, store()), 0u);
  EXPECT_TRUE(log.texts().empty());
  EXPECT_TRUE(changes().empty());
  // The mark is set even when nothing could be made, so files that come back later do not start
  // the upgrade again.
  EXPECT_EQ(core::get_meta(store(), library::kThumbnailsUpgradedKey).value(), "1");
}

}  // namespace
}  // namespace quorvane::testing
