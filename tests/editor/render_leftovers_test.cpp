// A render killed with the app (kill -9) leaves its output in ".render-tmp", empty or half
// written; the next start clears that folder, and nothing else in the library folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/store_fixture.hpp"
#include "editor/editor_commands.hpp"
#include "editor/render_workspace.hpp"
#include "runtime/clock.hpp"
#include "runtime/task_runtime.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

// A process that starts a render's output, writes `bytes` of it and is killed there.
int killed_while_rendering(const fs::path& media_root, const std::string& bytes) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto output = editor::RenderOutput::create(media_root, "m1-edit");
    if (!output) ::_exit(1);
    if (!bytes.empty()) std::ofstream(output->path(), std::ios::binary) << bytes;
    ::kill(::getpid(), SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

class RenderLeftovers : public StoreTest {};

TEST_F(RenderLeftovers, WhatAKilledRenderLeftIsClearedAtTheNextStartAndNothingElse) {
  std::ofstream(media_root_ / "clip.mp4") << "an item";
  fs::create_directories(media_root_ / "thumbnails");
  std::ofstream(media_root_ / "thumbnails" / "clip.jpg") << "a thumbnail";
  for (const std::string bytes : {"", "half a render"}) {
    const int status = killed_while_rendering(media_root_, bytes);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the render did not start: " << status;
  }
  const fs::path work = media_root_ / editor::kRenderFolder;
  ASSERT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 2) << "the kills left their files";

  // The start-up step of the editor, as the app runs it once the store is open.
  VirtualClock clock;
  TaskRuntime runtime(clock, 1);
  const auto record = editor::subsystem(runtime);
  ASSERT_TRUE(record.upkeep);
  record.upkeep(store());

  EXPECT_FALSE(fs::exists(work));
  EXPECT_TRUE(fs::exists(media_root_ / "clip.mp4"));
  EXPECT_TRUE(fs::exists(media_root_ / "thumbnails" / "clip.jpg"));

  // A link in the folder's place is not followed.
  const fs::path elsewhere = home_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep.mp4") << "not the app's";
  fs::create_directory_symlink(elsewhere, work);
  record.upkeep(store());
  EXPECT_TRUE(fs::exists(elsewhere / "keep.mp4"));
  runtime.shutdown();
}

}  // namespace
}  // namespace quorvane::testing
