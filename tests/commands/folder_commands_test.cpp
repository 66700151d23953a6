// Moving the library folder and showing the extension's folder, through the dispatcher and
// against real folders, a real mv and stand-in file-manager programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "command_fixture.hpp"
#include "commands/folder_commands.hpp"
#include "library/library_services.hpp"

using namespace quorvane;
using namespace quorvane::testing;

namespace {

namespace fs = std::filesystem;

class FolderCommandsTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    commands::register_folder_commands(dispatcher_);
    app_data_ = home_.home() / ".local" / "share" / "org.quorvane.quorvane";
    fs::create_directories(app_data_);
    std::ofstream(media_root_ / "a.mp4") << "a";
    fs::create_directories(media_root_ / "thumbnails");
  }

  Answer move_to(const std::string& path) { return invoke("set_media_root", nlohmann::json{{"path", path}}.dump()); }

  // Runs the shell's loop until it ends: at once when an exit was requested, else when the
  // guard posted here ends it with 7.
  int loop_exit_code() {
    app_.post_main_after(std::chrono::seconds(2), [this] { app_.exit(7); });
    return app_.run([] {});
  }

  fs::path app_data_;
};

TEST_F(FolderCommandsTest, SetMediaRootMovesTheLibraryRecordsItAndEndsTheApp) {
  fs::path target = home_.home() / "Elsewhere";
  fs::create_directories(target);
  EXPECT_EQ(move_to(target.string()), ok("null"));
  EXPECT_TRUE(fs::exists(target / "a.mp4"));
  EXPECT_TRUE(fs::is_directory(target / "thumbnails"));
  EXPECT_FALSE(fs::exists(media_root_ / "a.mp4"));
  std::ifstream saved(app_data_ / "media_root.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), target.string());
  EXPECT_EQ(loop_exit_code(), 0) << "the move asks the application to exit with 0";
}

TEST_F(FolderCommandsTest, SetMediaRootRefusalsMoveNothingAndKeepTheAppRunning) {
  fs::path file = home_.home() / "plain.txt";
  std::ofstream(file) << "x";
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"relative/folder", "Choose a folder by its full path."},
      {"", "Choose a folder by its full path."},
      {(home_.home() / "absent").string(), (home_.home() / "absent").string() + " isn't a folder."},
      {file.string(), file.string() + " isn't a folder."},
      {media_root_.string(), "That's already the library folder."},
      {(media_root_ / "thumbnails").string(), "Pick a folder outside the current library folder."},
  };
  for (const auto& c : cases) EXPECT_EQ(move_to(c.path), error(c.error)) << c.path;

  // A recording in progress refuses before the folder is even looked at.
  fs::path target = home_.home() / "Elsewhere";
  fs::create_directories(target);
  app_.state().manage(std::make_shared<library::RecordingActivity>(library::RecordingActivity{[] { return true; }}));
  EXPECT_EQ(move_to(target.string()), error("Stop the current recording before moving the library."));

  EXPECT_EQ(invoke("set_media_root", R"({"folder":"/x"})"),
            error("invalid args `path` for command `set_media_root`: command set_media_root missing required key path"));

  EXPECT_TRUE(fs::exists(media_root_ / "a.mp4"));
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_FALSE(fs::exists(app_data_ / "media_root.txt"));
  EXPECT_EQ(loop_exit_code(), 7) << "no exit was requested";
}

TEST_F(FolderCommandsTest, ExtensionFolderIsNotPartOfThisBuild) {
  ASSERT_FALSE(fs::exists(commands::build_time_extension_folder()));
  EXPECT_EQ(commands::build_time_extension_folder().filename(), "extension");
  EXPECT_EQ(invoke("reveal_extension_folder"), error("the extension folder isn't available in this build"));
}

TEST_F(FolderCommandsTest, AnExistingExtensionFolderIsShownInTheFileManager) {
  fs::path folder = home_.home() / "project" / "extension";
  fs::create_directories(folder);
  fs::path log = home_.home() / "calls.log";
  fs::path gdbus = home_.home() / "gdbus";
  std::ofstream(gdbus) << "#!/bin/sh\necho \"$@\" >> '" << log.string() << "'\n";
  fs::permissions(gdbus, fs::perms::owner_all);

  ASSERT_TRUE(commands::reveal_extension_folder(folder, {gdbus.string(), "/nonexistent/xdg-open"}));
  std::ifstream calls(log);
  std::string line(std::istreambuf_iterator<char>(calls), {});
  EXPECT_NE(line.find("org.freedesktop.FileManager1.ShowItems ['file://" + folder.string() + "']"), std::string::npos)
      << line;

  auto absent = commands::reveal_extension_folder(home_.home() / "none", {gdbus.string(), "/nonexistent/xdg-open"});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "the extension folder isn't available in this build");

  auto cannot = commands::reveal_extension_folder(folder, {"/nonexistent/gdbus", "/nonexistent/xdg-open"});
  ASSERT_FALSE(cannot);
  EXPECT_EQ(cannot.error().rfind("couldn't open the file manager: ", 0), 0u) << cannot.error();
}

}  // namespace
