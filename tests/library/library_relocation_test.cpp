#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/store_fixture.hpp"
#include "library/library_relocation.hpp"
#include "library/library_services.hpp"
#include "shell/headless_shell.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class RelocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = home.root() / "library";
    data = home.root() / "data";
    target = home.root() / "External Disk";
    fs::create_directories(root / "thumbnails");
    fs::create_directories(data);
    fs::create_directories(target);
    for (const char* name : {"a.mp4", "b.mov", "c.wav", "d.png"}) std::ofstream(root / name) << name;
    std::ofstream(root / "thumbnails" / "x.jpg") << "jpg";
  }

  // An mv that fails its forward call number `fail_at` and, when asked, every move back.
  std::string flaky_mv(int fail_at, bool fail_rollback) {
    fs::path script = home.root() / "mv";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "n=$(cat '" << (home.root() / "count").string() << "' 2>/dev/null || echo 0)\n"
                          << "n=$((n+1)); echo $n > '" << (home.root() / "count").string() << "'\n"
                          << "if [ \"$2\" = '" << root.string() << "' ]; then\n"
                          << (fail_rollback ? "  echo '  stuck  ' >&2; exit 1\n" : "  exec /bin/mv \"$1\" \"$2\"\n")
                          << "fi\n"
                          << "if [ $n -eq " << fail_at << " ]; then echo \"mv: cannot move: Device or resource busy\" >&2; exit 1; fi\n"
                          << "exec /bin/mv \"$1\" \"$2\"\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }

  TempHome home;
  fs::path root, data, target;
};

TEST(PathsEqual, ComparesComponents) {
  EXPECT_TRUE(library::paths_equal("/a/b", "/a/b"));
  EXPECT_TRUE(library::paths_equal("/a//b/", "/a/b"));
  EXPECT_TRUE(library::paths_equal("/a/./b", "/a/b"));
  EXPECT_FALSE(library::paths_equal("/a/b", "/a/bc"));
  EXPECT_FALSE(library::paths_equal("/a/../b", "/b"));
}

TEST_F(RelocationTest, RefusesBadTargetsBeforeMovingAnything) {
  std::ofstream(home.root() / "file.txt") << "x";
  fs::create_symlink(root, home.root() / "link-to-library");
  fs::create_directories(home.root() / "taken" / "thumbnails");
  fs::create_directories(root / "inner");
  const std::string busy = fs::weakly_canonical(home.root() / "taken").string();
  struct Case {
    std::string entered;
    std::string error;
  } cases[] = {
      {"", "Choose a folder by its full path."},
      {"   ", "Choose a folder by its full path."},
      {"Movies/Library", "Choose a folder by its full path."},
      {(home.root() / "file.txt").string(), (home.root() / "file.txt").string() + " isn't a folder."},
      {(home.root() / "nowhere").string(), (home.root() / "nowhere").string() + " isn't a folder."},
      {root.string(), "That's already the library folder."},
      {(home.root() / "link-to-library").string() + "/", "That's already the library folder."},
      {(root / "inner").string(), "Pick a folder outside the current library folder."},
      {home.root().string(), "Pick a folder outside the current library folder."},
      {"/proc", "Can't write to that folder: "},
      {(home.root() / "taken").string(), busy + " already has a file named thumbnails \u2014 pick an empty folder."},
  };
  const auto before = names_in(root);
  for (const auto& c : cases) {
    auto moved = library::move_library_folder(c.entered, root, data);
    ASSERT_FALSE(moved) << c.entered;
    EXPECT_TRUE(moved.error().starts_with(c.error)) << c.entered << ": " << moved.error();
  }
  EXPECT_EQ(names_in(root), before);
  EXPECT_FALSE(fs::exists(data / "media_root.txt"));
}

TEST_F(RelocationTest, MovesEveryEntryAndRecordsTheTrimmedPath) {
  std::ofstream(target / "unrelated.txt") << "stays";
  const auto before = names_in(root);
  auto moved = library::move_library_folder("  " + target.string() + "\t", root, data);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(names_in(root).empty());
  auto after = before;
  after.insert("unrelated.txt");
  EXPECT_EQ(names_in(target), after);
  EXPECT_TRUE(fs::exists(target / "thumbnails" / "x.jpg"));
  std::ifstream in(data / "media_root.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), target.string());
}

TEST_F(RelocationTest, AFailedMovePutsBackWhatMoved) {
  const auto before = names_in(root);
  auto moved = library::move_library_folder(target.string(), root, data, flaky_mv(3, false));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Move failed, nothing was changed: mv: cannot move: Device or resource busy");
  EXPECT_EQ(names_in(root), before);
  EXPECT_TRUE(names_in(target).empty());
  EXPECT_FALSE(fs::exists(data / "media_root.txt"));
}

TEST_F(RelocationTest, AnIncompleteRollbackNamesWhatStayedBehind) {
  auto moved = library::move_library_folder(target.string(), root, data, flaky_mv(3, true));
  ASSERT_FALSE(moved);
  auto stranded = names_in(target);
  ASSERT_EQ(stranded.size(), 2u);
  std::string expected = "Move failed AND the rollback was incomplete: mv: cannot move: Device or resource busy";
  EXPECT_TRUE(moved.error().starts_with(expected)) << moved.error();
  for (const auto& name : stranded) {
    EXPECT_NE(moved.error().find("\n  couldn't restore " + (target / name).string() + ": stuck"), std::string::npos)
        << moved.error();
  }
  EXPECT_FALSE(fs::exists(data / "media_root.txt"));
}

// Without a saved location the next launch opens the old folder, so the files must be there.
TEST_F(RelocationTest, ALocationThatCannotBeSavedPutsEverythingBack) {
  // A folder in the way of the rename over media_root.txt.
  fs::create_directories(data / "media_root.txt" / "occupied");
  const auto before = names_in(root);
  auto moved = library::move_library_folder(target.string(), root, data);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().starts_with("Move failed, nothing was changed: the location couldn't be saved: "))
      << moved.error();
  EXPECT_EQ(names_in(root), before);
  EXPECT_TRUE(fs::exists(root / "thumbnails" / "x.jpg"));
  EXPECT_TRUE(names_in(target).empty());
  EXPECT_FALSE(fs::exists(data / "media_root.txt.tmp"));

  // When the files cannot all go back, the error names those left in the new folder.
  auto stuck = library::move_library_folder(target.string(), root, data, flaky_mv(0, true));
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().starts_with("Move failed AND the rollback was incomplete: the location couldn't be saved: "))
      << stuck.error();
  EXPECT_NE(stuck.error().find("\n  couldn't restore " + (target / "a.mp4").string() + ": stuck"), std::string::npos)
      << stuck.error();
}

TEST_F(RelocationTest, CommandRefusesDuringARecordingAndExitsAfterAMove) {
  auto opened = core::open_store(home.root() / "app.db", root);
  ASSERT_TRUE(opened);
  shell::HeadlessShell app;
  bool recording = true;
  app.state().manage(std::make_shared<library::RecordingActivity>(library::RecordingActivity{[&] { return recording; }}));
  auto refused = library::set_media_root(app, **opened, target.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Stop the current recording before moving the library.");
  EXPECT_FALSE(names_in(root).empty());

  recording = false;
  fs::create_directories(home.home() / ".local" / "share" / "org.quorvane.quorvane");
  auto moved = library::set_media_root(app, **opened, target.string());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(fs::exists(home.home() / ".local" / "share" / "org.quorvane.quorvane" / "media_root.txt"));
  EXPECT_TRUE(fs::exists(target / "a.mp4"));
  // The exit request ends the event loop as soon as it runs.
  EXPECT_EQ(app.run([] {}), 0);
}

}  // namespace
}  // namespace quorvane::testing
