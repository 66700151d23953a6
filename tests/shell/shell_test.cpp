#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "ipc/event_catalogue.hpp"
#include "shell/headless_shell.hpp"
#include "shell/invoke_key.hpp"
#include "shell/main_calls.hpp"
#include "shell/main_window.hpp"

using namespace quorvane::shell;
using namespace quorvane::ipc;

TEST(InvokeKey, Z85MatchesTheReferenceVectorAndKeysAreFreshEachLaunch) {
  const uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(hello, sizeof hello), "HelloWorld");

  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    std::string key = make_invoke_key();
    ASSERT_EQ(key.size(), 20u);
    EXPECT_EQ(key.find_first_not_of(alphabet), std::string::npos) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 50u);
  EXPECT_TRUE(invoke_key_matches("abc", "abc"));
  EXPECT_FALSE(invoke_key_matches("abc", "abd"));
  EXPECT_FALSE(invoke_key_matches("abc", "abcd"));
}

TEST(InvokeKey, AHeaderMatchesAsSentAndAsTheServerDecodedIt) {
  struct Case {
    const char* key;
    const char* header;
    bool matches;
  };
  const Case cases[] = {
      {"hcol)aD#%AEWIG%A=k^P", "hcol)aD#%AEWIG%A=k^P", true},       // a server that keeps the value
      {"hcol)aD#%AEWIG%A=k^P", "hcol)aD#\xAEWIG%A=k^P", true},     // one that decoded "%AE"
      {"ab%u00e9cd+xy", "ab\xC3\xA9" "cd+xy", true},                  // "%u00e9" and a kept '+'
      {"ab%u00e9cd+xy", "ab%u00e9cd xy", false},
      {"hcol)aD#%AEWIG%A=k^P", "hcol)aD#%AEWIG%A=k^Q", false},
      {"hcol)aD#%AEWIG%A=k^P", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke_key_header_matches(c.key, c.header), c.matches) << c.key << " / " << c.header;
}

TEST(EventCatalogue, NamesAreValidAndUniqueAndReasonsComplete) {
  std::set<std::string_view> names;
  for (const auto& event : event_catalogue()) {
    EXPECT_TRUE(valid_event_name(event.name)) << event.name;
    EXPECT_TRUE(names.insert(event.name).second) << event.name;
    EXPECT_FALSE(event.target.empty());
  }
  EXPECT_EQ(find_event("frame:mode")->target, "record-frame");
  EXPECT_EQ(find_event("library:changed")->payload, "{reason: text}");
  EXPECT_EQ(library_change_reasons().size(), 26u);
  for (auto listened : events_listened_to()) EXPECT_TRUE(valid_event_name(listened)) << listened;
  for (auto between : events_between_pages()) {
    EXPECT_TRUE(valid_event_name(between)) << between;
    EXPECT_TRUE(names.insert(between).second) << between << " is also sent by the back end";
  }
}

TEST(ShellEvents, RefusesBadNamesAndRoutesTargetsAndListeners) {
  HeadlessShell app;
  std::vector<nlohmann::json> heard;
  auto id = app.listen("countdown:action", [&](const nlohmann::json& payload) { heard.push_back(payload); });

  auto bad = app.emit_all("library changed", {{"reason", "x"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "only alphanumeric, '-', '/', ':', '_' permitted for event names: library changed");

  ASSERT_TRUE(app.emit_all("library:changed", {{"reason", "import"}}));
  ASSERT_TRUE(app.emit_to("popover", "popover:shown", nullptr));  // no popover window: reaches nobody, no error
  app.emit_from_window("countdown:action", {{"action", "skip"}});
  app.unlisten(id);
  app.emit_from_window("countdown:action", {{"action", "cancel"}});

  auto events = app.delivered_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].label, "");
  EXPECT_EQ(events[0].payload_json, R"({"reason":"import"})");
  EXPECT_EQ(events[1].label, "popover");
  EXPECT_EQ(events[1].payload_json, "null");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0]["action"], "skip");
}

namespace {
// Runs the headless loop on a thread of its own for the test's life.
struct Loop {
  HeadlessShell& app;
  std::thread thread;
  explicit Loop(HeadlessShell& a) : app(a), thread([this] { app.run(nullptr); }) {}
  ~Loop() {
    app.exit(0);
    thread.join();
  }
  void sync() {
    std::promise<void> done;
    app.post_main([&] { done.set_value(); });
    done.get_future().wait();
  }
};
}  // namespace

TEST(MainWindow, ShowAndFocusNudgeTheSizeAndRestoreIt) {
  HeadlessShell app;
  Loop loop(app);
  focus_main_window(app);  // no main window: nothing happens
  show_main_window(app);

  ASSERT_TRUE(app.create_window(main_window_config()));
  auto created = app.window("main");
  EXPECT_FALSE(created->visible);
  EXPECT_EQ(created->size, (WindowSize{1348, 850}));
  // Its minimum is the narrowest the page lays out at, so a tiling desktop's narrow tile gets a
  // page laid out at the tile's width rather than one cut off at its edge.
  EXPECT_EQ(created->config.min_width, 360);
  EXPECT_EQ(created->config.min_height, 600);

  auto wait_for_sizes = [&](size_t count) {
    for (int i = 0; i < 500 && app.window("main")->size_history.size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    loop.sync();
  };

  app.minimize("main");
  focus_main_window(app);
  auto focused = app.window("main");
  EXPECT_TRUE(focused->visible);
  EXPECT_TRUE(focused->focused);
  EXPECT_TRUE(focused->minimized);  // open_library's path does not unminimize
  wait_for_sizes(2);

  show_main_window(app);
  EXPECT_FALSE(app.window("main")->minimized);
  wait_for_sizes(4);

  // Each nudge makes the window one pixel taller, then restores the size it read.
  auto history = app.window("main")->size_history;
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0], (WindowSize{1348, 851}));
  EXPECT_EQ(history[1], (WindowSize{1348, 850}));
  EXPECT_EQ(app.window("main")->size, (WindowSize{1348, 850}));
}

// A loop thread that runs what is queued on it until told to stop; it can be held still.
class TestLoop {
 public:
  TestLoop() : thread_([this] { turn(); }) {}
  ~TestLoop() {
    stop();
    thread_.join();
  }
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    changed_.notify_all();
  }
  // Stops taking work; what is still queued is left (as a quit GTK loop leaves its sources).
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  std::size_t queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  void turn() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  std::thread thread_;
};

TEST(MainCalls, RunOnTheLoopUntilClosedThenFailAtOnceWithoutRunning) {
  TestLoop loop;
  MainCalls calls;
  auto post = [&](std::function<void()> fn) { loop.post(std::move(fn)); };

  int value = 0;
  EXPECT_TRUE(calls.run_and_wait([&] { value = 42; }, post));
  EXPECT_EQ(value, 42);
  EXPECT_THROW(calls.run_and_wait([] { throw std::runtime_error("window gone"); }, post), std::runtime_error);

  // The loop stops turning while a caller waits: closing releases the caller, and the body never
  // runs (its references died with the caller).
  loop.stop();
  bool ran = false;
  auto waiting = std::async(std::launch::async, [&] { return calls.run_and_wait([&] { ran = true; }, post); });
  while (loop.queued() == 0) std::this_thread::yield();
  calls.close();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(ran);

  // After closing nothing is queued at all.
  const auto queued = loop.queued();
  EXPECT_FALSE(calls.run_and_wait([&] { ran = true; }, post));
  EXPECT_EQ(loop.queued(), queued);
  EXPECT_FALSE(ran);
}
