// The item commands through the dispatcher against a real store and real media made with ffmpeg:
// import, rename, trash, restore, delete for good, empty trash, export, reveal and play, with
// their replies, error texts and "library:changed" reasons.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "command_fixture.hpp"
#include "commands/item_commands.hpp"
#include "library/media_fixtures.hpp"
#include "shell/main_window.hpp"

using namespace quorvane;
using namespace quorvane::testing;

namespace {

namespace fs = std::filesystem;

class ItemCommandsTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    commands::register_item_commands(dispatcher_);
  }

  static std::string path_of(const std::string& fixture) { return (MediaFixtures::get() / fixture).string(); }

  // Imports through the command and answers the items of its reply.
  nlohmann::json import(const std::vector<std::string>& paths) {
    Answer answer = invoke("import_media", nlohmann::json{{"paths", paths}}.dump());
    EXPECT_TRUE(answer.ok) << answer;
    return answer.ok ? nlohmann::json::parse(answer.json) : nlohmann::json::array();
  }

  std::string imported_id(const std::string& fixture) {
    auto items = import({path_of(fixture)});
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? "" : items[0].at("id").get<std::string>();
  }

  Answer by_id(const std::string& command, const std::string& id) {
    return invoke(command, nlohmann::json{{"id", id}}.dump());
  }
};

TEST_F(ItemCommandsTest, ImportAnswersOneItemPerImportedPathInOrder) {
  auto items = import({path_of("clip.mp4"), "/nonexistent/clip.mp4", path_of("clip.mp4"), path_of("Clip.MOV")});
  ASSERT_EQ(items.size(), 3u) << "the path that failed is left out: " << items.dump();
  EXPECT_EQ(items[0], items[1]) << "the same content twice is the same item";
  EXPECT_NE(items[0].at("id"), items[2].at("id"));

  const auto& clip = items[0];
  EXPECT_EQ(clip.at("title"), "clip");
  EXPECT_EQ(clip.at("relPath"), "clip.mp4");
  EXPECT_EQ(clip.at("kind"), "video");
  EXPECT_EQ(clip.at("mime"), "video/mp4");
  EXPECT_EQ(clip.at("source"), "import");
  EXPECT_EQ(clip.at("width"), 320);
  EXPECT_EQ(clip.at("height"), 240);
  EXPECT_GE(clip.at("durationMs").get<std::int64_t>(), 1900);
  EXPECT_EQ(clip.at("thumbPath"), "thumbnails/" + clip.at("sha256").get<std::string>() + ".jpg");
  EXPECT_EQ(clip.at("mediaMissing"), false);
  EXPECT_EQ(items[2].at("relPath"), "Clip.mov");
  EXPECT_TRUE(fs::exists(media_root_ / "clip.mp4"));
  EXPECT_EQ(library_changes(), (std::vector<std::string>{"import"})) << "one announcement per call";

  // Importing again still answers the items and still announces.
  EXPECT_EQ(import({path_of("clip.mp4")}), nlohmann::json::array({clip}));
  EXPECT_EQ(library_changes(), (std::vector<std::string>{"import", "import"}));

  // Nothing imported: the reason, never an empty list alone, and no announcement; no paths at
  // all is an empty list.
  EXPECT_EQ(invoke("import_media", R"({"paths":["/nonexistent/a.mp4"]})"),
            error("a.mp4: No such file or directory (os error 2)"));
  EXPECT_EQ(invoke("import_media", R"({"paths":[]})"), ok("[]"));
  EXPECT_EQ(library_changes().size(), 2u);
}

TEST_F(ItemCommandsTest, ImportedClipIsRenamedTrashedRestoredAndDeletedForGood) {
  std::string id = imported_id("clip.mp4");
  ASSERT_FALSE(id.empty());

  // Rename: the whole item back, its file follows the title.
  Answer renamed = invoke("rename_media", nlohmann::json{{"id", id}, {"title", "Budget review"}}.dump());
  ASSERT_TRUE(renamed.ok) << renamed;
  auto item = nlohmann::json::parse(renamed.json);
  EXPECT_EQ(item.at("id"), id);
  EXPECT_EQ(item.at("title"), "Budget review");
  EXPECT_EQ(item.at("relPath"), "Budget review.mp4");
  EXPECT_EQ(item.size(), 20u) << renamed.json;
  EXPECT_TRUE(fs::exists(media_root_ / "Budget review.mp4"));
  EXPECT_FALSE(fs::exists(media_root_ / "clip.mp4"));

  // Trash, then trash again: the second fails and announces nothing.
  EXPECT_EQ(by_id("trash_media", id), ok("null"));
  EXPECT_EQ(text("SELECT deleted_at IS NOT NULL FROM media_items WHERE id = '" + id + "'"), "1");
  EXPECT_EQ(by_id("trash_media", id), error("not found: media item " + id + " not found"));
  EXPECT_TRUE(fs::exists(media_root_ / "Budget review.mp4")) << "a trashed item keeps its file";

  // Restore, then restore a live item.
  EXPECT_EQ(by_id("restore_media", id), ok("null"));
  EXPECT_EQ(by_id("restore_media", id), error("not found: trashed media item " + id + " not found"));

  // Delete for good: rows, file and thumbnail go; a second delete finds nothing.
  std::string thumb = item.at("thumbPath");
  ASSERT_TRUE(fs::exists(media_root_ / thumb));
  EXPECT_EQ(by_id("delete_media_forever", id), ok("null"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items WHERE id = '" + id + "'"), 0);
  EXPECT_FALSE(fs::exists(media_root_ / "Budget review.mp4"));
  EXPECT_FALSE(fs::exists(media_root_ / thumb));
  EXPECT_EQ(by_id("delete_media_forever", id), error("not found: media item " + id + " not found"));

  EXPECT_EQ(library_changes(), (std::vector<std::string>{"import", "rename", "trash", "restore", "delete"}));
}

TEST_F(ItemCommandsTest, RenameOfAnUnknownOrTrashedItemFailsWithoutAnnouncing) {
  insert_media({.id = "gone", .deleted_at = "2024-01-02 00:00:00"});
  EXPECT_EQ(invoke("rename_media", R"({"id":"nope","title":"X"})"), error("not found: media item nope not found"));
  EXPECT_EQ(invoke("rename_media", R"({"id":"gone","title":"X"})"), error("not found: media item gone not found"));
  EXPECT_EQ(text("SELECT title FROM media_items WHERE id = 'gone'"), "Title");
  EXPECT_TRUE(library_changes().empty());
}

TEST_F(ItemCommandsTest, EmptyTrashReportsWhatWentAndAlwaysAnnounces) {
  EXPECT_EQ(invoke("empty_trash"), ok(R"({"deleted":0,"failed":[]})"));
  EXPECT_EQ(library_changes(), (std::vector<std::string>{"delete"})) << "an empty trash still announces";

  std::string clip = imported_id("clip.mp4");
  std::string still = imported_id("still.png");
  std::string kept = imported_id("tone.wav");
  ASSERT_EQ(by_id("trash_media", clip), ok("null"));
  ASSERT_EQ(by_id("trash_media", still), ok("null"));

  EXPECT_EQ(invoke("empty_trash"), ok(R"({"deleted":2,"failed":[]})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 1);
  EXPECT_EQ(text("SELECT id FROM media_items"), kept);
  EXPECT_FALSE(fs::exists(media_root_ / "clip.mp4"));
  EXPECT_FALSE(fs::exists(media_root_ / "still.png"));
  EXPECT_TRUE(fs::exists(media_root_ / "tone.wav"));
  EXPECT_EQ(library_changes().back(), "delete");
}

TEST_F(ItemCommandsTest, ExportCopiesIntoDownloadsUnderTheFirstFreeName) {
  std::string id = imported_id("clip.mp4");
  fs::path downloads = home_.home() / "Downloads";
  EXPECT_EQ(by_id("export_media", id), ok(nlohmann::json((downloads / "clip.mp4").string()).dump()));
  EXPECT_EQ(by_id("export_media", id), ok(nlohmann::json((downloads / "clip (2).mp4").string()).dump()));
  EXPECT_EQ(fs::file_size(downloads / "clip (2).mp4"), fs::file_size(media_root_ / "clip.mp4"));
  EXPECT_EQ(library_changes(), (std::vector<std::string>{"import"})) << "exporting changes nothing in the library";
}

// Export and reveal refuse the same items with the same texts, before any file or program is
// touched.
TEST_F(ItemCommandsTest, ExportAndRevealRefuseItemsWithoutALocalFile) {
  insert_media({.id = "remote", .rel_path = "", .shared_from_url = "https://share.example/x"});
  insert_media({.id = "gone", .rel_path = "gone.mp4", .title = "Standup"});
  insert_media({.id = "untitled", .rel_path = "lost.mp4", .title = std::nullopt});
  insert_media({.id = "trashed", .rel_path = "t.mp4", .deleted_at = "2024-01-02 00:00:00"});
  std::ofstream(media_root_ / "t.mp4") << "x";

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nope", "not found: media item nope not found"},
      {"trashed", "not found: media item trashed not found"},
      {"remote", "Remote shared item \u2014 use \"Keep a local copy\" first"},
      {"gone", "\"Standup\" is missing from the library folder \u2014 was it moved or deleted in the file manager?"},
      {"untitled", "\"lost.mp4\" is missing from the library folder \u2014 was it moved or deleted in the file manager?"},
  };
  for (const auto& [id, text] : cases) {
    EXPECT_EQ(by_id("export_media", id), error(text)) << id;
    EXPECT_EQ(by_id("reveal_media", id), error(text)) << id;
  }
  EXPECT_FALSE(fs::exists(home_.home() / "Downloads" / "t.mp4"));
}

TEST_F(ItemCommandsTest, PlayBringsTheLibraryForwardAndOpensTheClip) {
  ASSERT_TRUE(app_.create_window(shell::main_window_config()));
  app_.minimize(shell::kMainWindowLabel);

  // The id is not looked up; the position is optional and null means absent.
  EXPECT_EQ(invoke("play_media", R"({"id":"any"})"), ok("null"));
  EXPECT_EQ(invoke("play_media", R"({"id":"any","atMs":null})"), ok("null"));
  EXPECT_EQ(invoke("play_media", R"({"id":"clip","atMs":90000})"), ok("null"));

  std::vector<std::string> opened;
  for (const auto& event : app_.delivered_events()) {
    if (event.name == "open-clip") opened.push_back(event.payload_json);
  }
  EXPECT_EQ(opened, (std::vector<std::string>{R"({"atMs":null,"mediaId":"any"})", R"({"atMs":null,"mediaId":"any"})",
                                              R"({"atMs":90000,"mediaId":"clip"})"}));
  auto window = app_.window(shell::kMainWindowLabel);
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->minimized);
  EXPECT_TRUE(window->focused);
  EXPECT_TRUE(library_changes().empty());
}

// The argument rules hold for the synchronous commands and for those answered from the
// blocking pool alike; the body never runs.
TEST_F(ItemCommandsTest, ArgumentErrorsRejectBeforeTheBodyRuns) {
  insert_media({.id = "a", .rel_path = "a.mp4"});
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"rename_media", R"({"id":"a"})", "invalid args `title` for command `rename_media`: command rename_media missing required key title"},
      {"rename_media", R"({"media_id":"a","title":"X"})", "invalid args `id` for command `rename_media`: command rename_media missing required key id"},
      {"rename_media", R"({"id":"a","title":null})", "invalid args `title` for command `rename_media`: invalid type: null, expected a string"},
      {"trash_media", R"({"id":7})", "invalid args `id` for command `trash_media`: invalid type: integer `7`, expected a string"},
      {"restore_media", "[]", "invalid args `id` for command `restore_media`: command restore_media missing required key id"},
      {"reveal_media", "{}", "invalid args `id` for command `reveal_media`: command reveal_media missing required key id"},
      {"play_media", R"({"atMs":5})", "invalid args `id` for command `play_media`: command play_media missing required key id"},
      {"play_media", R"({"id":"a","atMs":-1})", "invalid args `atMs` for command `play_media`: invalid value: integer `-1`, expected u64"},
      {"play_media", R"({"id":"a","atMs":1.5})", "invalid args `atMs` for command `play_media`: invalid type: floating point `1.5`, expected u64"},
      {"delete_media_forever", "{}", "invalid args `id` for command `delete_media_forever`: command delete_media_forever missing required key id"},
      {"export_media", R"({"id":true})", "invalid args `id` for command `export_media`: invalid type: boolean `true`, expected a string"},
      {"import_media", "{}", "invalid args `paths` for command `import_media`: command import_media missing required key paths"},
      {"import_media", R"({"paths":"/tmp/a.mp4"})", "invalid args `paths` for command `import_media`: invalid type: string \"/tmp/a.mp4\", expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(c.command, c.args), error(c.error)) << c.command << " " << c.args;
  }
  EXPECT_EQ(text("SELECT title || '|' || (deleted_at IS NULL) FROM media_items WHERE id = 'a'"), "Title|1");
  EXPECT_TRUE(library_changes().empty());
  for (const auto& event : app_.delivered_events()) EXPECT_NE(event.name, "open-clip");
}

}  // namespace
