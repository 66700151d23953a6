#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/store_fixture.hpp"
#include "finish/finish_fixtures.hpp"
#include "finish/finish_services.hpp"
#include "finish/recovery_loop.hpp"
#include "finish/working_folder.hpp"
#include "library/library_services.hpp"
#include "runtime/clock.hpp"
#include "scenes/scene_service.hpp"
#include "shell/headless_shell.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace quorvane::finish;
using namespace std::chrono_literals;

template <class Condition>
void wait_for(Condition condition) {
  while (!condition()) std::this_thread::sleep_for(5ms);
}

void set_age(const fs::path& path, std::chrono::seconds age) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class RecoveryLoopTest : public StoreTest {
 protected:
  std::vector<std::string> recovered_events() {
    std::vector<std::string> out;
    for (const auto& event : app_.delivered_events()) {
      if (event.name == "capture:recovered") out.push_back(event.payload_json);
    }
    return out;
  }

  shell::HeadlessShell app_;
  VirtualClock clock_;
  std::mutex mutex_;
  std::vector<std::string> scenes_;
};

TEST_F(RecoveryLoopTest, PassAtStartThenEvery300SecondsUnlessBusy) {
  auto working = captures_pending_dir();
  ASSERT_TRUE(working);
  make_segment(*working / "Recording 1.mp4", 1.0, true);
  auto finishing = std::make_shared<FinishesInFlight>();
  app_.state().manage(finishing);
  std::atomic<bool> recording = false;
  app_.state().manage(std::make_shared<CapturePhase>(CapturePhase{[&] { return !recording; }}));
  app_.state().manage(std::make_shared<scenes::SceneDetectionService>(scenes::SceneDetectionService{[&](const std::string& id) {
    std::lock_guard lock(mutex_);
    scenes_.push_back(id);
  }}));
  std::shared_ptr<core::Store> shared(&store(), [](core::Store*) {});

  RecoveryLoop loop(app_, shared, clock_);
  // The first pass takes files of any age.
  wait_for([&] { return loop.passes() == 1 && clock_.pending_timers() == 1; });
  EXPECT_EQ(recovered_events(), std::vector<std::string>{R"({"count":1})"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items WHERE source = 'capture-recovered'"), 1);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(scenes_.size(), 1u);
  }

  // While a finish is in flight, or a recording runs, the pass is skipped.
  make_segment(*working / "Recording 2.mp4", 1.0, false);
  set_age(*working / "Recording 2.mp4", 120s);
  finishing->count = 1;
  clock_.advance(300s);
  wait_for([&] { return clock_.pending_timers() == 1; });
  finishing->count = 0;
  recording = true;
  clock_.advance(300s);
  wait_for([&] { return clock_.pending_timers() == 1; });
  EXPECT_EQ(loop.passes(), 1);
  EXPECT_TRUE(fs::exists(*working / "Recording 2.mp4"));

  recording = false;
  clock_.advance(300s);
  wait_for([&] { return loop.passes() == 2 && clock_.pending_timers() == 1; });
  EXPECT_FALSE(fs::exists(*working / "Recording 2.mp4"));
  EXPECT_EQ(recovered_events().size(), 2u);
  loop.stop();
}

}  // namespace
}  // namespace quorvane::testing
