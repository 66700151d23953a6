#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/media_item.hpp"
#include "core/store_fixture.hpp"
#include "finish/working_folder.hpp"
#include "support/log_capture.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace quorvane::finish;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

class WorkingFolderTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    insert_media({.id = "m1"});
    auto folder = captures_pending_dir();
    ASSERT_TRUE(folder) << folder.error();
    folder_ = *folder;
  }

  std::int64_t notes() { return count("SELECT COUNT(*) FROM recording_notes WHERE media_id = 'm1'"); }

  fs::path folder_;
};

TEST_F(WorkingFolderTest, FolderAndSidecarsArePrivateWhateverTheUmask) {
  const mode_t old = ::umask(0);
  auto again = captures_pending_dir();
  write_recmeta(folder_, "Recording A", true, false);
  ::umask(old);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, folder_);
  EXPECT_EQ(mode_of(folder_), 0700u);
  EXPECT_EQ(mode_of(recmeta_path(folder_, "Recording A")), 0600u);
  EXPECT_TRUE(read_recmeta_mic(folder_ / "Recording A.mp4"));
}

TEST_F(WorkingFolderTest, RecMetaNeedsBothKeysOnceAndIgnoresOthers) {
  const struct {
    std::string text;
    bool mic;
  } cases[] = {
      {R"({"mic":true})", false},
      {R"({"mic":true,"systemAudio":false,"extra":1})", true},
      {R"({"mic":true,"systemAudio":false,"mic":true})", false},
      {R"({"mic":"yes","systemAudio":false})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    write_text(recmeta_path(folder_, "R"), c.text);
    EXPECT_EQ(read_recmeta_mic(folder_ / "R.mov"), c.mic) << c.text;
  }
  remove_recmeta_sidecar(folder_ / "R.mov");
  EXPECT_FALSE(fs::exists(recmeta_path(folder_, "R")));
  EXPECT_FALSE(read_recmeta_mic(folder_ / "R.mov"));
}

TEST_F(WorkingFolderTest, NotesFileBecomesNotesAndIsDeleted) {
  LogCapture log;
  write_text(notes_sidecar_path(folder_, "R"),
             "{\"offsetMs\":1200,\"text\":\"first\",\"source\":\"app\"}\n"
             "   \n"
             "{not json\n"
             "{\"offsetMs\":5,\"text\":\"no source\"}\n"
             "{\"offsetMs\":3400,\"text\":\"second\",\"source\":\"extension\"}\n");
  import_pending_notes(store(), folder_, "R", "m1");
  EXPECT_EQ(notes(), 2);
  EXPECT_EQ(count("SELECT offset_ms FROM recording_notes WHERE text = 'second'"), 3400);
  EXPECT_FALSE(fs::exists(notes_sidecar_path(folder_, "R")));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[quorvane] recorded 2 note(s) for m1\n"});
}

// A store failure while the notes are entered must not cost the user the notes: nothing is
// half-entered and the file stays for the next import.
TEST_F(WorkingFolderTest, NotesFileSurvivesAFailedStoreAndIsEnteredOnTheNextTry) {
  exec("CREATE TRIGGER refuse_notes BEFORE INSERT ON recording_notes WHEN NEW.text = 'second' "
       "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;");
  write_text(notes_sidecar_path(folder_, "R"),
             "{\"offsetMs\":1,\"text\":\"first\",\"source\":\"app\"}\n"
             "{\"offsetMs\":2,\"text\":\"second\",\"source\":\"app\"}\n");
  import_pending_notes(store(), folder_, "R", "m1");
  EXPECT_EQ(notes(), 0);
  EXPECT_TRUE(fs::exists(notes_sidecar_path(folder_, "R")));

  exec("DROP TRIGGER refuse_notes;");
  import_pending_notes(store(), folder_, "R", "m1");
  EXPECT_EQ(notes(), 2);
  EXPECT_FALSE(fs::exists(notes_sidecar_path(folder_, "R")));
}

TEST_F(WorkingFolderTest, NotesTheStoreRefusesAreDroppedOneByOne) {
  LogCapture log;
  write_text(notes_sidecar_path(folder_, "R"),
             "{\"offsetMs\":1,\"text\":\"ok\",\"source\":\"app\"}\n"
             "{\"offsetMs\":2,\"text\":\"x\",\"source\":\"agent\"}\n");
  import_pending_notes(store(), folder_, "R", "m1");
  EXPECT_EQ(notes(), 1);
  EXPECT_FALSE(fs::exists(notes_sidecar_path(folder_, "R")));
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(log.lines()[0].starts_with("[quorvane] notes: dropping one note (")) << log.lines()[0];
}

TEST_F(WorkingFolderTest, DevtoolsLogMovesUnderTheContentHashWithItsCounts) {
  core::MediaItem item;
  item.id = "m1";
  item.sha256 = "abc123";
  const fs::path media = folder_ / "Recording B.mp4";

  write_text(devtools_sidecar_path(media), "{\"kind\":\"marker\",\"truncated\":7}\n");
  recover_devtools_sidecar(store(), media, item);
  EXPECT_FALSE(fs::exists(devtools_sidecar_path(media)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM devtools_captures"), 0);

  write_text(devtools_sidecar_path(media),
             "{\"kind\":\"console\",\"text\":\"a\"}\n[1,2]\nnot json\n\"entry\"\n"
             "{\"kind\":\"marker\",\"truncated\":40}\n{\"kind\":\"marker\",\"truncated\":-3}\n");
  recover_devtools_sidecar(store(), media, item);
  EXPECT_FALSE(fs::exists(devtools_sidecar_path(media)));
  EXPECT_TRUE(fs::exists(media_root_ / "devtools" / "abc123.jsonl"));
  EXPECT_EQ(text("SELECT counts_json FROM devtools_captures WHERE deleted_at IS NULL"),
            R"({"accepted":3,"dropped":40,"truncated":0})");
  EXPECT_EQ(text("SELECT rel_path FROM devtools_captures WHERE deleted_at IS NULL"), "devtools/abc123.jsonl");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags WHERE media_id = 'm1' AND tag_id = 'system-devtools'"), 1);

  // A second log for the same item replaces the row.
  write_text(devtools_sidecar_path(media), "{}\n");
  recover_devtools_sidecar(store(), media, item);
  EXPECT_EQ(count("SELECT COUNT(*) FROM devtools_captures WHERE deleted_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM devtools_captures"), 2);
}

}  // namespace
}  // namespace quorvane::testing
