// Asynchronous commands that wait on files or child processes run on the blocking pool: they
// are answered even while every worker of the runtime is busy, and only asynchronous commands
// can be registered that way.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "command_fixture.hpp"
#include "commands/note_commands.hpp"

using namespace quorvane;
using namespace quorvane::testing;

namespace {

class BlockingCommandsTest : public CommandTest {};

TEST_F(BlockingCommandsTest, AnsweredWhileEveryWorkerIsBusy) {
  commands::register_note_commands(dispatcher_);  // list_notes and note_counts use the blocking pool
  // A stand-in answering its name: export_devtools_log answers a text.
  dispatcher_.add_blocking("export_devtools_log", [](commands::CommandContext& ctx) -> Result<nlohmann::ordered_json> {
    return ctx.command();
  });

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> both_busy;
  std::atomic<int> busy{0};
  for (int i = 0; i < 2; ++i) {  // the fixture's runtime has two workers
    runtime_.spawn([&, released] {
      if (++busy == 2) both_busy.set_value();
      released.wait();
    });
  }
  both_busy.get_future().wait();
  // The workers go free however the checks end, so the runtime can shut down.
  struct Releaser {
    std::promise<void>& release;
    ~Releaser() { release.set_value(); }
  } releaser{release};

  EXPECT_EQ(invoke("export_devtools_log"), ok(R"("export_devtools_log")"));
  EXPECT_EQ(invoke("note_counts"), ok("[]"));
  EXPECT_EQ(invoke("list_notes", R"({"mediaId":"m"})"), ok("[]"));
}

TEST_F(BlockingCommandsTest, OnlyIndexedAsynchronousCommandsGoToTheBlockingPool) {
  auto body = [](commands::CommandContext&) -> Result<nlohmann::ordered_json> { return nullptr; };
  EXPECT_THROW(dispatcher_.add_blocking("trash_media", body), std::logic_error) << "synchronous in the index";
  EXPECT_THROW(dispatcher_.add_blocking("no_such_command", body), std::logic_error);
  EXPECT_FALSE(dispatcher_.registered("trash_media"));
  dispatcher_.add_blocking("export_media", body);
  EXPECT_THROW(dispatcher_.add_blocking("export_media", body), std::logic_error) << "registered twice";
  EXPECT_THROW(dispatcher_.add("export_media", body), std::logic_error) << "registered twice";
}

}  // namespace
