/*
 * Checks how a title becomes a file stem, and how a library file and its media_items row keep
 * agreeing on a name when an item is renamed, repaired or migrated. The plain string and id
 * functions are tested on their own; the rest use a fixture that sets up rows and files
 * separately, so a test can make the two disagree. Each of those tests calls one core operation,
 * then reads both the database and the media folder, since either could be left behind. SQLite
 * triggers force row updates to fail, and a captured log shows which files were passed over.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/media_naming.hpp"
#include "core/settings.hpp"
#include "core/store_fixture.hpp"
#include "runtime/log.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

// Tabs, line breaks and U+0085 are control characters as well as white space, and white space
// wins: they become a single space, while other control characters become a dash. Dots go from
// both ends, and a title with nothing left becomes "Untitled".
TEST(FileStemForTitle, FollowsTheNamingRules) {
  const std::string thirty_words(130, 'a');
  std::string three_byte_41;
  // Each euro sign takes three bytes in UTF-8, so 41 of them make 123 bytes. The expected 120
  // bytes are 40 whole characters, which shows that the limit counts bytes and not characters.
  for (int i = 0; i < 41; ++i) three_byte_41 += "\u20ac";
  // The ends are trimmed before the length cut, not after it: of these 124 bytes the first 120 are
  // kept, so the stem ends in the space that follows the 119 letters.
  std::string space_at_120 = std::string(119, 'b') + " tail";
  // The U+009F literal below is split in two because a hex escape takes in every hex digit that
  // follows, and the "c" of "control" is one.
  struct Case {
    std::string title;
    std::string stem;
  } cases[] = {
      {"a/b:c\\d", "a-b-c-d"},
      {"  two\twords  ", "two words"},
      {"\t\r\n\t", "Untitled"},
      {"...hidden.", "hidden"},
      {"...", "Untitled"},
      {"", "Untitled"},
      {"bell\x07here", "bell-here"},
      {"next\xc2\x85line", "next line"},           // U+0085 is white space, kept for the collapse
      {"c1\xc2\x9f" "control", "c1-control"},      // U+009F is a control character
      {"no\u00a0break", "no break"},               // Unicode white space collapses too
      {thirty_words, std::string(120, 'a')},
      {three_byte_41, three_byte_41.substr(0, 120)},
      {space_at_120, std::string(119, 'b') + " "},
  };
  for (const auto& c : cases) EXPECT_EQ(core::file_stem_for_title(c.title), c.stem) << c.title;
}

TEST(NewMediaId, IsTwelveLowercaseHexDigits) {
  std::string first = core::new_media_id();
  ASSERT_EQ(first.size(), 12u);
  for (char c : first) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << first;
  // Two calls in a row must differ, so a constant of the right form would not pass.
  EXPECT_NE(first, core::new_media_id());
}

// A dot counts only inside the last path component and not at its start, so "dir.x/notes" and
// ".hidden" have no extension.
TEST(LoweredExtension, UsesFullUnicodeLowerCasing) {
  EXPECT_EQ(core::lowered_extension("Clip.MOV"), "mov");
  EXPECT_EQ(core::lowered_extension("dir.x/notes"), "");
  EXPECT_EQ(core::lowered_extension(".hidden"), "");
  EXPECT_EQ(core::lowered_extension("a.\u00c9T\u00c9"), "\u00e9t\u00e9");
}

class NamingTest : public StoreTest {
 protected:
  // The stream is a temporary, so the file is written and closed by the end of the statement and
  // is on disk before the next call looks for it.
  void touch(const std::string& rel, const std::string& content = "x") {
    fs::create_directories((media_root_ / rel).parent_path());
    std::ofstream(media_root_ / rel) << content;
  }
  // Only looks a name up and reserves nothing, so repeated calls give the same answer until a row
  // or file changes. The excluded argument is the id of the item whose own row is ignored. A
  // failed lookup is recorded as a test failure and returns an empty string.
  std::string name(std::string_view stem, std::string_view ext, std::string_view excluded = "") {
    auto found = store_->write().with([&](sqlite::Database& db) {
      return core::unique_library_name(db, media_root_, stem, ext, excluded);
    });
    EXPECT_TRUE(found) << found.error().text();
    return found.value_or("");
  }
  std::string rel_path_of(const std::string& id) {
    return text("SELECT rel_path FROM media_items WHERE id = '" + id + "'").value_or("<none>");
  }
};

// Each of the first three names is blocked in a different way: a live row without a file, a
// trashed row, and a file without a row. The first free number is therefore 4.
TEST_F(NamingTest, FreeNameSkipsRowsTrashedRowsAndFilesOnDisk) {
  insert_media({.id = "aaaaaaaaaaa1", .rel_path = "Demo.mp4"});
  insert_media({.id = "aaaaaaaaaaa2", .rel_path = "Demo (2).mp4", .deleted_at = "2024-01-02 00:00:00"});
  touch("Demo (3).mp4");
  EXPECT_EQ(name("Demo", "mp4"), "Demo (4).mp4");
  // The item's own row does not count, but a file under the name does.
  EXPECT_EQ(name("Demo", "mp4", "aaaaaaaaaaa1"), "Demo.mp4");
  touch("Demo.mp4");
  EXPECT_EQ(name("Demo", "mp4", "aaaaaaaaaaa1"), "Demo (4).mp4");
  // Without an extension the name gets no trailing dot, and the number goes at the very end.
  EXPECT_EQ(name("notes", ""), "notes");
  touch("notes");
  EXPECT_EQ(name("notes", ""), "notes (2)");
}

TEST_F(NamingTest, RenameMovesTheFileAndNumbersClashes) {
  insert_media({.id = "000000000001", .rel_path = "Demo.mp4", .title = "Demo"});
  insert_media({.id = "000000000002", .rel_path = "Demo (2).mp4", .title = "Other"});
  touch("Demo.mp4", "one");
  touch("Demo (2).mp4", "two");

  // The candidate "Demo (2).mp4" is taken on disk by the item's own file: it becomes (3).
  auto renamed = core::rename_media_item(store(), "000000000002", "Demo");
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(renamed->rel_path, "Demo (3).mp4");
  EXPECT_EQ(renamed->title, "Demo");
  EXPECT_FALSE(renamed->media_missing);
  EXPECT_FALSE(fs::exists(media_root_ / "Demo (2).mp4"));
  EXPECT_EQ(rel_path_of("000000000002"), "Demo (3).mp4");
  // A rename also has to queue one upsert for sync and update the title in the full-text table, or
  // search would keep finding the old title.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE row_id = '000000000002' AND op = 'upsert'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_fts WHERE media_id = '000000000002' AND title = 'Demo'"), 1);

  // A title with the same stem leaves the file alone (its extension keeps its case).
  insert_media({.id = "000000000003", .rel_path = "Clip.MOV", .title = "Clip"});
  touch("Clip.MOV");
  // The stem is cleaned to "Clip", which matches the current file, but the title is stored exactly
  // as given, spaces included.
  auto same = core::rename_media_item(store(), "000000000003", "  Clip ");
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->rel_path, "Clip.MOV");
  EXPECT_EQ(same->title, "  Clip ");
}

TEST_F(NamingTest, RenameOfAMissingFileChangesTheTitleOnly) {
  insert_media({.id = "000000000001", .rel_path = "Gone.mp4", .title = "Gone"});
  std::vector<std::string> lines;
  logging::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  auto renamed = core::rename_media_item(store(), "000000000001", "Back");
  // The sink holds a reference to the local vector, so it is removed before any assertion can
  // return early and leave it dangling.
  logging::set_sink({});
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(renamed->rel_path, "Gone.mp4");
  EXPECT_EQ(renamed->title, "Back");
  EXPECT_TRUE(renamed->media_missing);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("quorvane-core: rename fs move failed for Gone.mp4 \u2192 Back.mp4: ")) << lines[0];
  EXPECT_NE(lines[0].find(": No such file or directory (os error 2) (title-only)"), std::string::npos) << lines[0];
}

// A trashed item gives the same "not found" error as an id that was never stored.
TEST_F(NamingTest, RenameRefusesUnknownAndTrashedItems) {
  insert_media({.id = "000000000001", .rel_path = "T.mp4", .deleted_at = "2024-01-02 00:00:00"});
  for (const char* id : {"000000000001", "ffffffffffff"}) {
    auto renamed = core::rename_media_item(store(), id, "X");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().text(), std::string("not found: media item ") + id + " not found");
  }
}

TEST_F(NamingTest, RenameMovesTheFileBackWhenTheRowCannotFollow) {
  insert_media({.id = "000000000001", .rel_path = "Before.mp4", .title = "Before"});
  touch("Before.mp4");
  // The trigger aborts the row update, so the rename must end where it began: the file under its
  // old name, nothing under the new one, and the row unchanged.
  exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON media_items BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto renamed = core::rename_media_item(store(), "000000000001", "After");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text(), "sqlite: refused");
  EXPECT_TRUE(fs::exists(media_root_ / "Before.mp4"));
  EXPECT_FALSE(fs::exists(media_root_ / "After.mp4"));
  EXPECT_EQ(rel_path_of("000000000001"), "Before.mp4");
}

TEST_F(NamingTest, PathsFromRowsNeverLeadOutsideTheLibrary) {
  std::ofstream(home_.root() / "outside.mp4") << "keep me";
  insert_media({.id = "000000000001", .rel_path = "../outside.mp4", .title = "Outside"});
  // Joining an absolute path to media_root_ with the filesystem "/" operator drops the root
  // entirely, so this row would point straight at the outside file. That file exists, so a missing
  // source cannot be what keeps it in place; only the title may change.
  insert_media({.id = "000000000002", .rel_path = home_.root().string() + "/outside.mp4", .title = "Outside"});
  for (const char* id : {"000000000001", "000000000002"}) {
    auto renamed = core::rename_media_item(store(), id, "Pulled in");
    ASSERT_TRUE(renamed) << renamed.error().text();
    EXPECT_EQ(renamed->title, "Pulled in");
  }
  EXPECT_TRUE(fs::exists(home_.root() / "outside.mp4"));
  EXPECT_FALSE(fs::exists(media_root_ / "Pulled in.mp4"));
}

TEST_F(NamingTest, QozRepairStripsOnlyTheExactSuffix) {
  insert_media({.id = "000000000001", .rel_path = "Meeting.qoz.mp4", .title = "Meeting.qoz"});
  insert_media({.id = "000000000002", .rel_path = "Clip.QOZ.mp4", .title = "Clip.QOZ"});
  insert_media({.id = "000000000003", .rel_path = "Plain.mp4", .title = "Plain"});
  touch("Meeting.qoz.mp4");
  // Both files exist, so the upper-case one keeps its name because the suffix comparison is
  // case-sensitive, not because there was nothing to move.
  touch("Clip.QOZ.mp4");
  auto repaired = core::repair_compressed_suffix_titles(store());
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_EQ(*repaired, 2u);
  EXPECT_EQ(text("SELECT title FROM media_items WHERE id = '000000000001'"), "Meeting");
  EXPECT_EQ(rel_path_of("000000000001"), "Meeting.mp4");
  EXPECT_TRUE(fs::exists(media_root_ / "Meeting.mp4"));
  EXPECT_EQ(text("SELECT title FROM media_items WHERE id = '000000000002'"), "Clip.QOZ");
  EXPECT_EQ(rel_path_of("000000000002"), "Clip.QOZ.mp4");
}

TEST_F(NamingTest, MigrationRenamesHashNamedFilesOnce) {
  const std::string sha(64, 'a');
  // A file counts as hash-named when its stem equals the row's sha256. That holds for the first
  // three rows; "named" differs from "dddd", so the fourth is left alone. Of the three, the two
  // with files are renamed, which gives the result of 2. A NULL title falls back to "Untitled",
  // and the extension is lowered from ".MP4".
  exec("INSERT INTO media_items (id, sha256, rel_path, kind, mime, title, source, created_at, updated_at) VALUES "
       "('000000000001', '" + sha + "', '" + sha + ".MP4', 'video', 'video/mp4', 'Weekly: sync', 'import', 'x', 'x'),"
       "('000000000002', 'bbbb', 'bbbb.wav', 'audio', 'audio/wav', NULL, 'import', 'x', 'x'),"
       "('000000000003', 'cccc', 'cccc.mp4', 'video', 'video/mp4', 'Lost', 'import', 'x', 'x'),"
       "('000000000004', 'dddd', 'named.mp4', 'video', 'video/mp4', 'Named', 'import', 'x', 'x')");
  touch(sha + ".MP4");
  touch("bbbb.wav");
  touch("named.mp4");
  std::vector<std::string> lines;
  logging::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  auto migrated = core::migrate_filenames_v1(store());
  logging::set_sink({});
  ASSERT_TRUE(migrated) << migrated.error().text();
  EXPECT_EQ(*migrated, 2u);
  EXPECT_EQ(rel_path_of("000000000001"), "Weekly- sync.mp4");
  EXPECT_EQ(rel_path_of("000000000002"), "Untitled.wav");
  EXPECT_EQ(rel_path_of("000000000003"), "cccc.mp4");  // its file is gone: left as it was
  EXPECT_EQ(rel_path_of("000000000004"), "named.mp4");
  EXPECT_TRUE(fs::exists(media_root_ / "Weekly- sync.mp4"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("quorvane-core: filename migration skipped cccc.mp4: ")) << lines[0];
  // Unlike a user's rename, the migration queues nothing for sync.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);

  auto flag = core::get_meta(store(), "filenames_migrated_v1");
  // The outer test asks whether the read worked, the inner one whether a value is stored. The flag
  // is set even though one file was skipped.
  ASSERT_TRUE(flag && *flag);
  // With its file back, "cccc.mp4" could now be renamed, so the zero below shows that the flag
  // stops the second run.
  touch("cccc.mp4");
  auto again = core::migrate_filenames_v1(store());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(rel_path_of("000000000003"), "cccc.mp4");
}

// A missing file is merely skipped, but a refused row update ends the migration with an error and
// leaves the flag unset.
TEST_F(NamingTest, MigrationStopsAndMovesTheFileBackWhenTheRowCannotFollow) {
  exec("INSERT INTO media_items (id, sha256, rel_path, kind, mime, title, source, created_at, updated_at) VALUES "
       "('000000000001', 'eeee', 'eeee.mp4', 'video', 'video/mp4', 'Talk', 'import', 'x', 'x')");
  touch("eeee.mp4");
  exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON media_items BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto migrated = core::migrate_filenames_v1(store());
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().text(), "sqlite: refused");
  EXPECT_TRUE(fs::exists(media_root_ / "eeee.mp4"));
  EXPECT_FALSE(fs::exists(media_root_ / "Talk.mp4"));
  auto flag = core::get_meta(store(), "filenames_migrated_v1");
  ASSERT_TRUE(flag);
  EXPECT_FALSE(*flag);  // runs again at the next start
}

}  // namespace
}  // namespace quorvane::testing
