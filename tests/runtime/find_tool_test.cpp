#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/find_tool.hpp"

namespace fs = std::filesystem;

namespace {

// Three search folders in a fresh temporary tree, removed afterwards.
class FindToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("quorvane-find-tool-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (const char* name : {"first", "second", "third"}) {
      fs::create_directories(root_ / name);
      paths_.push_back((root_ / name).string());
    }
    folders_.assign(paths_.begin(), paths_.end());
  }
  void TearDown() override { fs::remove_all(root_); }

  void touch(const std::string& folder, const std::string& name) {
    std::ofstream(fs::path(folder) / name) << "";
  }

  fs::path root_;
  std::vector<std::string> paths_;
  std::vector<std::string_view> folders_;
};

}  // namespace

TEST_F(FindToolTest, FirstFolderWithTheNameWinsElseTheBareName) {
  touch(paths_[1], "ffmpeg");
  touch(paths_[2], "ffmpeg");
  EXPECT_EQ(quorvane::find_tool("ffmpeg", folders_), paths_[1] + "/ffmpeg");
  EXPECT_EQ(quorvane::find_tool("ffprobe", folders_), "ffprobe");
}

TEST_F(FindToolTest, AnythingThatExistsCountsButADanglingLinkDoesNot) {
  // A folder and a non-executable file both count: existence is all that is checked.
  fs::create_directory(fs::path(paths_[0]) / "odd");
  touch(paths_[1], "plain");
  EXPECT_EQ(quorvane::find_tool("odd", folders_), paths_[0] + "/odd");
  EXPECT_EQ(quorvane::find_tool("plain", folders_), paths_[1] + "/plain");

  fs::create_symlink(root_ / "nowhere", fs::path(paths_[0]) / "node");
  touch(paths_[2], "node");
  EXPECT_EQ(quorvane::find_tool("node", folders_), paths_[2] + "/node");
}

TEST_F(FindToolTest, LooksAfreshOnEveryCall) {
  EXPECT_EQ(quorvane::find_tool("yt-dlp", folders_), "yt-dlp");
  touch(paths_[2], "yt-dlp");
  EXPECT_EQ(quorvane::find_tool("yt-dlp", folders_), paths_[2] + "/yt-dlp");
  touch(paths_[0], "yt-dlp");
  EXPECT_EQ(quorvane::find_tool("yt-dlp", folders_), paths_[0] + "/yt-dlp");
  fs::remove(fs::path(paths_[0]) / "yt-dlp");
  EXPECT_EQ(quorvane::find_tool("yt-dlp", folders_), paths_[2] + "/yt-dlp");
}

TEST(FindTool, DefaultFoldersInOrder) {
  const auto folders = quorvane::default_tool_folders();
  EXPECT_EQ(std::vector<std::string_view>(folders.begin(), folders.end()),
            (std::vector<std::string_view>{"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin",
                                           "/usr/bin"}));
  // sh lives in /usr/bin on this system (Debian's merged /usr); no earlier folder has it.
  EXPECT_EQ(quorvane::find_tool("sh"), "/usr/bin/sh");
}
