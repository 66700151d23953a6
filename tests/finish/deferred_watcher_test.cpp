/*
 * Runs the background watch over a recording that was not yet finished when it was handed over.
 * Each test starts the watcher on one file, drives its sleeps through a virtual clock, waits for
 * the in-flight count to fall to zero, then checks the file, the store and the shell's events.
 * That wait has to come before the checks, because the watch runs alongside the test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/store_fixture.hpp"
#include "finish/deferred_watcher.hpp"
#include "finish/finish_fixtures.hpp"
#include "finish/working_folder.hpp"
#include "runtime/clock.hpp"
#include "shell/headless_shell.hpp"
#include "support/log_capture.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace quorvane::finish;
using namespace std::chrono_literals;

class DeferredWatcherTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto working = captures_pending_dir();
    ASSERT_TRUE(working);
    file_ = *working / "Recording D.mp4";
    finishing_ = std::make_shared<FinishesInFlight>();
    // The fixture keeps ownership of the store: the empty deleter stops this shared pointer from
    // destroying it.
    watchers_ = std::make_unique<DeferredWatchers>(app_, std::shared_ptr<core::Store>(&store(), [](core::Store*) {}),
                                                   clock_, finishing_);
  }

  // Lets the watcher reach its next sleep, then moves time on.
  void step(std::chrono::seconds by) {
    while (clock_.pending_timers() != 1 && finishing_->count.load() != 0) std::this_thread::sleep_for(2ms);
    // Advancing before the watcher has registered its timer would lose the step. A count of zero
    // also ends the wait above, so a watch that is already over cannot hang the test.
    clock_.advance(by);
  }
  void wait_ended() {
    while (finishing_->count.load() != 0) std::this_thread::sleep_for(2ms);
  }
  std::vector<std::string> events(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& event : app_.delivered_events()) {
      // An event without a "state" key adds its whole payload instead, so the size of the result
      // still counts events.
      if (event.name == name) out.push_back(nlohmann::json::parse(event.payload_json).value("state", event.payload_json));
    }
    return out;
  }

  shell::HeadlessShell app_;
  VirtualClock clock_;
  fs::path file_;
  std::shared_ptr<FinishesInFlight> finishing_;
  // Declared last and so destroyed first, while the shell, clock and counter it was given still
  // exist.
  std::unique_ptr<DeferredWatchers> watchers_;
};

TEST_F(DeferredWatcherTest, QuietFileIsImportedAfterTwoEqualChecks) {
  make_segment(file_, 1.0, true, false);
  LogCapture log;
  watchers_->start(file_);
  EXPECT_EQ(finishing_->count.load(), 1);
  // Two steps of 5 s give the 10 s named in the log line below.
  step(5s);
  step(5s);
  wait_ended();
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items WHERE source = 'capture' AND title = 'Recording D'"), 1);
  EXPECT_EQ(events("capture:delayed"), std::vector<std::string>{"finalizing"});
  EXPECT_EQ(events("library:changed").size(), 1u);
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("[quorvane] deferred-stop watcher: settled after 10s and imported ");
  }));
}

TEST_F(DeferredWatcherTest, GivesUpToTheSweepWithoutLosingTheFile) {
  // Never indexed: the ceiling.
  std::ofstream(file_) << "no index yet";
  watchers_->start(file_);
  step(5s);
  // One jump to 7205 s in total passes the ceiling without thousands of short steps.
  step(7200s);
  wait_ended();
  EXPECT_TRUE(fs::exists(file_));
  EXPECT_EQ(events("capture:delayed"), (std::vector<std::string>{"finalizing", "sweep"}));

  // Vanished between checks.
  watchers_->start(file_);
  step(5s);
  fs::remove(file_);
  step(5s);
  wait_ended();
  EXPECT_EQ(events("capture:delayed").back(), "sweep");

  // The import fails: the file stays for recovery.
  make_segment(file_, 1.0, true, false);
  // The trigger aborts every insert into this table, so the file settles normally and only its
  // import fails.
  exec("CREATE TRIGGER refuse_items BEFORE INSERT ON media_items BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;");
  watchers_->start(file_);
  step(5s);
  step(5s);
  wait_ended();
  EXPECT_TRUE(fs::exists(file_));
  // Events pile up in the one shell across the three runs: "finalizing" and "sweep" from each, 3 x
  // 2 = 6.
  EXPECT_EQ(events("capture:delayed").size(), 6u);
  EXPECT_EQ(events("capture:delayed").back(), "sweep");
  EXPECT_TRUE(events("library:changed").empty());
}

}  // namespace
}  // namespace quorvane::testing
