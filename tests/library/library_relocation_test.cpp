#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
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

// Runs `body` in a child process; its wait status.
template <typename Body>
int in_child(Body&& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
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

  // A move whose step `failing` fails with "cannot move: Device or resource busy" and, when asked,
  // whose every removal of a copy fails with "stuck".
  static core::MoveOptions failing_at(std::string failing, bool stuck_undo) {
    core::MoveOptions options;
    options.at_step = [failing = std::move(failing), stuck_undo](std::string_view step) -> Status {
      if (step == failing) return fail("cannot move: Device or resource busy");
      if (stuck_undo && step.starts_with("undo:")) return fail("stuck");
      return {};
    };
    return options;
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
  EXPECT_FALSE(fs::exists(data / "library-move.json"));
}

TEST_F(RelocationTest, AFailedMovePutsBackWhatMoved) {
  const auto before = names_in(root);
  auto moved = library::move_library_folder(target.string(), root, data, failing_at("place:3", false));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Move failed, nothing was changed: cannot move: Device or resource busy");
  EXPECT_EQ(names_in(root), before);
  EXPECT_TRUE(names_in(target).empty());
  EXPECT_FALSE(fs::exists(data / "media_root.txt"));
  EXPECT_FALSE(fs::exists(data / "library-move.json"));
}

// The copies that cannot be removed are named; the old folder is whole, and the journal stays so
// that the next start (or the next move) removes them.
TEST_F(RelocationTest, AnIncompleteRollbackNamesWhatStayedBehind) {
  const auto before = names_in(root);
  auto moved = library::move_library_folder(target.string(), root, data, failing_at("place:3", true));
  ASSERT_FALSE(moved);
  auto stranded = names_in(target);
  ASSERT_GE(stranded.size(), 2u);
  std::string expected = "Move failed AND the rollback was incomplete: cannot move: Device or resource busy";
  EXPECT_TRUE(moved.error().starts_with(expected)) << moved.error();
  for (const auto& name : stranded) {
    EXPECT_NE(moved.error().find("\n  couldn't remove " + (target / name).string() + ": stuck"), std::string::npos)
        << moved.error();
  }
  EXPECT_EQ(names_in(root), before);
  EXPECT_FALSE(fs::exists(data / "media_root.txt"));
  ASSERT_TRUE(fs::exists(data / "library-move.json"));

  auto settled = core::settle_library_move(data);
  ASSERT_TRUE(settled) << settled.error();
  ASSERT_TRUE(settled->has_value());
  EXPECT_FALSE((*settled)->finished);
  EXPECT_TRUE(names_in(target).empty());
  EXPECT_EQ(names_in(root), before);
  EXPECT_FALSE(fs::exists(data / "library-move.json"));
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
  auto stuck = library::move_library_folder(target.string(), root, data, failing_at("", true));
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().starts_with("Move failed AND the rollback was incomplete: the location couldn't be saved: "))
      << stuck.error();
  EXPECT_NE(stuck.error().find("\n  couldn't remove " + (target / "a.mp4").string() + ": stuck"), std::string::npos)
      << stuck.error();

  // The next start undoes the failed move: the library stays where it was, the copies go.
  fs::remove_all(data / "media_root.txt");
  auto settled = core::settle_library_move(data);
  ASSERT_TRUE(settled) << settled.error();
  ASSERT_TRUE(settled->has_value());
  EXPECT_FALSE((*settled)->finished);
  EXPECT_FALSE(fs::exists(data / "media_root.txt"));
  EXPECT_EQ(names_in(root), before);
  EXPECT_TRUE(names_in(target).empty());
}

std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file under `folder`, by its path inside it, with its content.
std::map<std::string, std::string> files_under(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files[fs::relative(it->path(), folder).string()] = file_text(it->path());
  }
  return files;
}

bool holds_temporary_names(const fs::path& folder) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(core::kMoveTempPrefix)) return true;
  }
  return false;
}

// The process is killed (SIGKILL, as by kill -9) at each step of a move, linking, copying, or
// copying to another file system (a tmpfs);
// settling it, as the next start does, leaves every file in exactly one folder, the one
// media_root.txt names (the old one when the move had not switched), with its content, no
// temporary name anywhere, and a move to the same folder then works.
TEST_F(RelocationTest, AMoveKilledAtAnyStepIsFinishedOrUndoneAndCanBeRetried) {
  fs::create_directories(root / "frames" / "abc");
  std::ofstream(root / "frames" / "abc" / "0001.jpg") << std::string(300000, 'f');
  std::ofstream(root / "big.mp4") << std::string(3000000, 'b');
  const auto library = files_under(root);
  struct Case {
    const char* step;
    bool switched;
  } cases[] = {{"place:2", false}, {"placed:2", false}, {"placed:6", false}, {"switched", true}, {"removed:2", true}};
  // On one file system the files are linked (or copied, when asked); to a tmpfs they are copied.
  char shm_pattern[] = "/dev/shm/quorvane-move-XXXXXX";
  const bool have_shm = ::mkdtemp(shm_pattern) != nullptr;
  struct Where {
    const char* name;
    fs::path to;
    bool copies;
  };
  std::vector<Where> wheres = {{"links", target, false}, {"copies", target, true}};
  if (have_shm) wheres.push_back({"another file system", shm_pattern, false});
  for (const auto& where : wheres) {
    const fs::path& to = where.to;
    const bool copies = where.copies;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.step) + " (" + where.name + ")");
      const int status = in_child([&] {
        core::MoveOptions options;
        options.always_copy = copies;
        options.at_step = [&](std::string_view step) -> Status {
          if (step == c.step) ::raise(SIGKILL);
          return {};
        };
        (void)library::move_library_folder(to.string(), root, data, options);
      });
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the move did not reach " << c.step;
      ASSERT_TRUE(fs::exists(data / "library-move.json"));

      auto settled = core::settle_library_move(data);
      ASSERT_TRUE(settled) << settled.error();
      ASSERT_TRUE(settled->has_value());
      EXPECT_EQ((*settled)->finished, c.switched);
      EXPECT_FALSE(fs::exists(data / "library-move.json"));
      const fs::path now = c.switched ? to : root;
      const fs::path other = c.switched ? root : to;
      EXPECT_EQ(c.switched, fs::exists(data / "media_root.txt"));
      if (c.switched) {
        EXPECT_EQ(file_text(data / "media_root.txt"), to.string());
      }
      EXPECT_EQ(files_under(now), library);
      EXPECT_TRUE(files_under(other).empty());
      EXPECT_FALSE(holds_temporary_names(now) || holds_temporary_names(other));

      // Retried to the same folder (when it was undone), or moved back (when finished).
      const fs::path back_to = c.switched ? root : to;
      auto again = library::move_library_folder(back_to.string(), now, data);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(files_under(back_to), library);
      EXPECT_TRUE(files_under(now).empty());
      // The next case starts from the library in its first folder.
      if (!c.switched) {
        ASSERT_TRUE(library::move_library_folder(root.string(), to, data));
      }
      fs::remove(data / "media_root.txt");
      ASSERT_EQ(files_under(root), library);
    }
  }
  if (have_shm) fs::remove_all(shm_pattern);
}

// A late arrival (a file that reached the old folder after the listing) is carried over before
// the old folder is emptied; an old file whose counterpart differs stays where it is.
TEST_F(RelocationTest, FinishingTheRemovalCarriesOverLateFilesAndKeepsDifferingOnes) {
  const auto library = files_under(root);
  core::MoveOptions stop_after_switch;
  stop_after_switch.at_step = [](std::string_view step) -> Status {
    return step == "switched" ? fail("stopped") : Status{};
  };
  ASSERT_TRUE(library::move_library_folder(target.string(), root, data, stop_after_switch));
  std::ofstream(root / "late.mp4") << "late";
  fs::remove(target / "thumbnails" / "x.jpg");  // a link to the old file: replaced, not rewritten
  std::ofstream(target / "thumbnails" / "x.jpg") << "other bytes";
  auto settled = core::settle_library_move(data);
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_TRUE(fs::exists(target / "late.mp4"));
  EXPECT_FALSE(fs::exists(root / "late.mp4"));
  EXPECT_EQ(file_text(root / "thumbnails" / "x.jpg"), "jpg") << "a differing file is never removed";
  EXPECT_EQ(file_text(target / "a.mp4"), library.at("a.mp4"));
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
