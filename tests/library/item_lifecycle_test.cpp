#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "core/annotations.hpp"
#include "core/library_listing.hpp"
#include "core/store_fixture.hpp"
#include "core/transcripts.hpp"
#include "library/item_lifecycle.hpp"
#include "library/media_import.hpp"
#include "shell/headless_shell.hpp"
#include "shell/main_window.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

class LifecycleTest : public StoreTest {
 protected:
  shell::HeadlessShell app;

  std::string add_file(const std::string& name, const std::string& content) {
    fs::path source = home_.root() / "src" / name;
    fs::create_directories(source.parent_path());
    std::ofstream(source) << content;
    auto item = library::import_media_file(store(), source, "import");
    EXPECT_TRUE(item) << item.error().text();
    return item ? item->id : "";
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& event : app.delivered_events()) out.push_back(event.name + " " + event.payload_json);
    return out;
  }
  void script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }
  std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(LifecycleTest, TrashAndRestoreRoundTrip) {
  std::string id = add_file("Demo.mp4", "demo");
  ASSERT_TRUE(library::trash_media(app, store(), id));
  auto trashed = core::list_trashed_media(store());
  ASSERT_TRUE(trashed);
  ASSERT_EQ(trashed->size(), 1u);
  EXPECT_TRUE((*trashed)[0].deleted_at.has_value());
  EXPECT_TRUE(fs::exists(media_root_ / "Demo.mp4")) << "the file stays while trashed";

  auto twice = library::trash_media(app, store(), id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "not found: media item " + id + " not found");

  ASSERT_TRUE(library::restore_media(app, store(), id));
  auto live = library::restore_media(app, store(), id);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error(), "not found: trashed media item " + id + " not found");
  EXPECT_EQ(events(), (std::vector<std::string>{R"(library:changed {"reason":"trash"})",
                                                R"(library:changed {"reason":"restore"})"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE row_id = '" + id + "' AND op = 'upsert'"), 3);
  auto item = core::get_media_item(store(), id);
  ASSERT_TRUE(item && *item);
}

TEST_F(LifecycleTest, DeleteForeverRemovesRowsFilesAndUnsharedDerivedFiles) {
  std::string id = add_file("Talk.mp4", "talk");
  const std::string sha = text("SELECT sha256 FROM media_items WHERE id = '" + id + "'").value();
  // A second row with the same content (a synced or older row) shares the derived files.
  exec("INSERT INTO media_items (id, sha256, rel_path, kind, mime, title, source, thumb_path, created_at, updated_at) "
       "VALUES ('0000000000b2', '" + sha + "', 'Talk copy.mp4', 'video', 'video/mp4', 'Copy', 'import', "
       "'thumbnails/" + sha + ".jpg', 'x', 'x')");
  exec("UPDATE media_items SET thumb_path = 'thumbnails/" + sha + ".jpg'");
  std::ofstream(media_root_ / "Talk copy.mp4") << "talk";
  fs::create_directories(media_root_ / "thumbnails");
  fs::create_directories(media_root_ / "waveforms");
  fs::create_directories(media_root_ / "filmstrips" / sha);
  fs::create_directories(media_root_ / "frames" / sha);
  std::ofstream(media_root_ / "thumbnails" / (sha + ".jpg")) << "jpg";
  std::ofstream(media_root_ / "waveforms" / (sha + ".json")) << "[]";
  std::ofstream(media_root_ / "frames" / sha / "0001.jpg") << "f";
  ASSERT_TRUE(core::save_transcript(store(), {id, "en", "words", std::nullopt, "m", std::nullopt}));
  ASSERT_TRUE(core::save_note(store(), id, "note"));
  // Rows without a foreign key to take them along: notes, tag links, DevTools captures and log.
  exec("INSERT INTO recording_notes (id, media_id, offset_ms, text, source, created_at, updated_at) VALUES ('n1', '" +
       id + "', 5, 'n', 'app', 'x', 'x')");
  exec("INSERT INTO media_tags (media_id, tag_id, created_at) VALUES ('" + id + "', 'system-devtools', 'x')");
  exec("INSERT INTO devtools_captures (id, media_id, rel_path, created_at, updated_at) VALUES ('d1', '" + id +
       "', 'devtools/" + sha + ".jsonl', 'x', 'x')");
  fs::create_directories(media_root_ / "devtools");
  std::ofstream(media_root_ / "devtools" / (sha + ".jsonl")) << "{}";

  ASSERT_TRUE(library::delete_media_and_notify(app, store(), id));
  for (const auto& table : {"recording_notes", "media_tags", "devtools_captures"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE media_id = '" + id + "'"), 0) << table;
  }
  EXPECT_FALSE(fs::exists(media_root_ / "devtools" / (sha + ".jsonl")));
  EXPECT_FALSE(fs::exists(media_root_ / "Talk.mp4"));
  EXPECT_TRUE(fs::exists(media_root_ / "thumbnails" / (sha + ".jpg"))) << "still used by the other row";
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items WHERE id = '" + id + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE media_id = '" + id + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_annotations WHERE media_id = '" + id + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_fts WHERE media_id = '" + id + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE row_id = '" + id + "' AND op = 'delete'"), 1);

  ASSERT_TRUE(library::delete_media_and_notify(app, store(), "0000000000b2"));
  for (const auto& gone : {fs::path("Talk copy.mp4"), fs::path("thumbnails") / (sha + ".jpg"),
                           fs::path("waveforms") / (sha + ".json"), fs::path("filmstrips") / sha, fs::path("frames") / sha}) {
    EXPECT_FALSE(fs::exists(media_root_ / gone)) << gone;
  }
  EXPECT_EQ(events(), (std::vector<std::string>{R"(library:changed {"reason":"delete"})",
                                                R"(library:changed {"reason":"delete"})"}));
  auto unknown = library::delete_media_and_notify(app, store(), id);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "not found: media item " + id + " not found");
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(LifecycleTest, DeleteLeavesFilesOutsideTheLibraryAlone) {
  std::ofstream(home_.root() / "victim.txt") << "precious";
  fs::create_directories(home_.root() / "frames" / "x");
  exec("INSERT INTO media_items (id, sha256, rel_path, kind, mime, title, source, thumb_path, created_at, updated_at) "
       "VALUES ('0000000000c1', '../frames/x', '../victim.txt', 'file', 'text/plain', 'Bad', 'import', "
       "'/etc/hostname', 'x', 'x')");
  ASSERT_TRUE(library::delete_media_and_notify(app, store(), "0000000000c1"));
  EXPECT_TRUE(fs::exists(home_.root() / "victim.txt"));
  EXPECT_TRUE(fs::exists(home_.root() / "frames" / "x"));
  EXPECT_TRUE(fs::exists("/etc/hostname"));
}

TEST_F(LifecycleTest, AFailedShareTakedownDeletesNothing) {
  std::string keep = add_file("Keep.mp4", "keep");
  std::string go = add_file("Go.mp4", "go");
  app.state().manage(std::make_shared<library::SharingService>(library::SharingService{
      [&](core::Store&, std::string_view id) -> core::CoreStatus {
        if (id == keep) {
          return core::core_fail(core::CoreError(core::CoreError::Kind::InvalidShare,
                                                 "Couldn't stop the share, an upload kept re-publishing it."));
        }
        return {};
      }}));
  auto refused = library::delete_media_and_notify(app, store(), keep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid share operation: Couldn't stop the share, an upload kept re-publishing it.");
  EXPECT_TRUE(fs::exists(media_root_ / "Keep.mp4"));
  EXPECT_TRUE(events().empty());

  // Emptying the trash reports the refusal and deletes the rest.
  ASSERT_TRUE(library::trash_media(app, store(), keep));
  ASSERT_TRUE(library::trash_media(app, store(), go));
  auto report = library::purge_trash(app, store());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(library::empty_trash_report_json(*report).dump(),
            R"({"deleted":1,"failed":[{"id":")" + keep +
                R"(","error":"invalid share operation: Couldn't stop the share, an upload kept re-publishing it."}]})");
  EXPECT_FALSE(fs::exists(media_root_ / "Go.mp4"));
  EXPECT_EQ(events().back(), R"(library:changed {"reason":"delete"})");

  // An empty trash still reports and announces.
  exec("DELETE FROM media_items");
  auto empty = library::purge_trash(app, store());
  ASSERT_TRUE(empty);
  EXPECT_EQ(library::empty_trash_report_json(*empty).dump(), R"({"deleted":0,"failed":[]})");
  EXPECT_EQ(events().back(), R"(library:changed {"reason":"delete"})");
}

TEST_F(LifecycleTest, ExportNumbersCopiesInTheDownloadFolder) {
  std::string demo = add_file("Demo.mp4", "demo bytes");
  std::string plain = add_file("notes", "plain");
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto path = library::export_media(store(), demo);
    ASSERT_TRUE(path) << path.error();
    names.push_back(fs::path(*path).filename().string());
    EXPECT_EQ(fs::path(*path).parent_path(), home_.home() / "Downloads");
  }
  for (int i = 0; i < 2; ++i) names.push_back(fs::path(library::export_media(store(), plain).value()).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"Demo.mp4", "Demo (2).mp4", "Demo (3).mp4", "notes", "notes (2)"}));
  EXPECT_EQ(read(home_.home() / "Downloads" / "Demo (3).mp4"), "demo bytes");

  // The download folder the user's folder settings name.
  fs::create_directories(home_.home() / ".config");
  std::ofstream(home_.home() / ".config" / "user-dirs.dirs") << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  auto elsewhere = library::export_media(store(), demo);
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_EQ(fs::path(*elsewhere), home_.home() / "Fetched" / "Demo.mp4");
}

TEST_F(LifecycleTest, AFailedExportLeavesNothingInTheDownloadFolder) {
  std::string big = add_file("Big.mp4", std::string(256 * 1024, 'b'));
  const fs::path downloads = home_.home() / "Downloads";

  // Writes past 64 KiB fail, so the copy breaks off midway.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto exported = library::export_media(store(), big);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error(), "export copy failed: File too large (os error 27)");
  EXPECT_TRUE(fs::is_empty(downloads));

  // A download folder that cannot be made.
  std::ofstream(home_.home() / "blocker") << "a file, not a folder";
  fs::create_directories(home_.home() / ".config");
  std::ofstream(home_.home() / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/blocker/Downloads\"\n";
  auto nowhere = library::export_media(store(), big);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "no Downloads folder: Not a directory");
  EXPECT_TRUE(fs::is_empty(downloads));

  // Once writes fit again the export goes through whole.
  fs::remove(home_.home() / ".config" / "user-dirs.dirs");
  auto whole = library::export_media(store(), big);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(fs::file_size(*whole), 256u * 1024u);
}

TEST_F(LifecycleTest, ExportAndRevealRefuseItemsWithoutALocalFile) {
  insert_media({.id = "0000000000d1", .rel_path = "", .title = "Shared", .shared_from_url = "https://x/s/1"});
  insert_media({.id = "0000000000d2", .rel_path = "Gone.mp4", .title = "Gone talk"});
  insert_media({.id = "0000000000d3", .rel_path = "Untitled.mp4", .title = std::nullopt});
  insert_media({.id = "0000000000d4", .rel_path = "x.mp4", .deleted_at = "2024-01-02 00:00:00"});
  const std::string remote = "Remote shared item \u2014 use \"Keep a local copy\" first";
  const std::string missing = "\" is missing from the library folder \u2014 was it moved or deleted in the file manager?";
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {
      {"0000000000d1", remote},
      {"0000000000d2", "\"Gone talk" + missing},
      {"0000000000d3", "\"Untitled.mp4" + missing},
      {"0000000000d4", "not found: media item 0000000000d4 not found"},
  };
  library::RevealPrograms never{"/nonexistent/gdbus", "/nonexistent/xdg-open"};
  for (const auto& c : cases) {
    auto exported = library::export_media(store(), c.id);
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error(), c.error);
    auto revealed = library::reveal_media(store(), c.id, never);
    ASSERT_FALSE(revealed);
    EXPECT_EQ(revealed.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(home_.home() / "Downloads" / "Untitled.mp4"));
}

TEST_F(LifecycleTest, RevealAsksTheFileManagerThenFallsBackToTheFolder) {
  std::string id = add_file("Show me #1.mp4", "show");
  const fs::path bin = home_.root() / "bin";
  fs::create_directories(bin);
  const fs::path log = home_.root() / "calls.txt";
  script(bin / "gdbus-ok", "echo \"gdbus $*\" >> '" + log.string() + "'\n");
  script(bin / "gdbus-fail", "echo \"gdbus $*\" >> '" + log.string() + "'\nexit 1\n");
  script(bin / "xdg-open", "echo \"xdg-open $*\" >> '" + log.string() + "'\n");
  script(bin / "xdg-open-none", "echo \"xdg-open $*\" >> '" + log.string() + "'\nexit 3\n");

  ASSERT_TRUE(library::reveal_media(store(), id, {(bin / "gdbus-ok").string(), (bin / "xdg-open").string()}));
  const std::string uri = "file://" + media_root_.string() + "/Show%20me%20%231.mp4";
  EXPECT_EQ(read(log), "gdbus call --session --timeout 5 --dest org.freedesktop.FileManager1 --object-path "
                       "/org/freedesktop/FileManager1 --method org.freedesktop.FileManager1.ShowItems ['" +
                           uri + "'] \n");
  fs::remove(log);
  ASSERT_TRUE(library::reveal_media(store(), id, {(bin / "gdbus-fail").string(), (bin / "xdg-open").string()}));
  std::string calls = read(log);
  EXPECT_NE(calls.find("\nxdg-open " + media_root_.string() + "\n"), std::string::npos) << calls;

  // No program is set for folders: nothing opened, and the user is told so.
  auto none = library::reveal_media(store(), id, {(bin / "gdbus-fail").string(), (bin / "xdg-open-none").string()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "couldn't open the file manager: xdg-open found no program to show " + media_root_.string() +
                              " (exit status 3)");

  auto cannot = library::reveal_media(store(), id, {"/nonexistent/gdbus", "/nonexistent/xdg-open"});
  ASSERT_FALSE(cannot);
  EXPECT_EQ(cannot.error(), "couldn't open the file manager: No such file or directory (os error 2)");
}

TEST_F(LifecycleTest, PlayMediaBringsTheLibraryForwardThenOpensTheClip) {
  ASSERT_TRUE(app.create_window(shell::main_window_config()));
  app.minimize(shell::kMainWindowLabel);
  library::play_media(app, "anything", std::nullopt);
  library::play_media(app, "abc", 90000);
  auto window = app.window(shell::kMainWindowLabel);
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->minimized);
  EXPECT_TRUE(window->focused);
  EXPECT_EQ(events(), (std::vector<std::string>{R"(open-clip {"atMs":null,"mediaId":"anything"})",
                                                R"(open-clip {"atMs":90000,"mediaId":"abc"})"}));
}

}  // namespace
}  // namespace quorvane::testing
