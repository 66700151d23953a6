// Every way a user starts a recording, in the real windows (GTK + WebKit under Xvfb, a window
// manager and a sound server), each recording checked by its frames against a pattern that shows
// only in what was chosen: the popover (opened by the record shortcut) for the full screen, the
// tray's "Record window…" and "Record custom size" (the area dragged with the pointer), the
// library's New-recording drawer for the screen, a window and sound only, and a countdown
// cancelled from the drawer. A case that fails names its entry point.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/tray.hpp"
#include "run_app.hpp"
#include "runtime/subprocess.hpp"
#include "shell/gtk_shell.hpp"
#include "support/page_prelude.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"
#include "x11/pattern_window.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using quorvane::testing::Colour;
using quorvane::testing::PatternWindow;

namespace {

constexpr int kScreenWidth = 1280, kScreenHeight = 1024;  // the Xvfb screen of this suite's ctest entry

// The pointer and keyboard of the X server, as a user has them.
Status xdotool(std::vector<std::string> args) {
  auto ran = run({.program = "xdotool", .args = std::move(args), .time_limit = quorvane::testing::scaled(20s)});
  if (!ran) return fail(ran.error());
  if (!ran->success()) return fail("xdotool: " + ran->stderr_text);
  return {};
}

// A drag with the first button from one point of the screen to another, in small moves.
Status drag(int x0, int y0, int x1, int y1) {
  if (auto moved = xdotool({"mousemove", std::to_string(x0), std::to_string(y0)}); !moved) return moved;
  std::this_thread::sleep_for(200ms);
  if (auto down = xdotool({"mousedown", "1"}); !down) return down;
  for (int step = 1; step <= 10; ++step) {
    const int x = x0 + (x1 - x0) * step / 10, y = y0 + (y1 - y0) * step / 10;
    if (auto moved = xdotool({"mousemove", std::to_string(x), std::to_string(y)}); !moved) return moved;
    std::this_thread::sleep_for(30ms);
  }
  return xdotool({"mouseup", "1"});
}

// What a case's recording must show.
enum class Expect {
  Screen,     // the whole screen: the pattern's quarters where the pattern window is
  Window,     // the pattern window alone: its quarters fill the frame
  RedArea,    // an area inside the pattern's red quarter: red everywhere
  SoundOnly,  // an audio item
  Nothing,    // no item at all
};

// One step of a case: a script in a window (its result checked), or an action of the user's on the
// X server, run off the main thread so the windows keep drawing.
struct Step {
  std::string what;
  std::string window;  // empty: `act` instead of a script
  std::string script;
  std::function<Status(shell::GtkShell&)> act;
};

struct Case {
  std::string entry;  // the entry point, as the failure names it
  std::vector<Step> steps;
  Expect expect;
};

// Helpers for the main window's script: the library's items and the recording's state.
const char* kMainHelpers = R"(
const items = async () => await call('list_media');
const recordingFor = async (ms) => {
  await until('a recording of ' + ms + ' ms', () => window.__qoStatus && window.__qoStatus.recording &&
      (window.__qoStatus.elapsedMs ?? 0) >= ms, 90);
};
const poll = async () => { window.__qoStatus = await call('capture_status'); };
)";

Step in(std::string window, std::string what, std::string script) {
  return Step{std::move(what), std::move(window), std::move(script), nullptr};
}
Step act(std::string what, std::function<Status(shell::GtkShell&)> body) {
  return Step{std::move(what), "", "", std::move(body)};
}

// The main window waits for the recording to run for two seconds, stops it with the command the
// tray's Stop runs, and waits for the new item; the script answers the item (or null).
Step record_and_stop() {
  return in("main", "record two seconds, stop and wait for the item", std::string(kMainHelpers) + R"(
    const before = (await items()).length;
    // The status of an earlier case must not count for this one.
    window.__qoStatus = null;
    for (let i = 0; i < 900 && !(window.__qoStatus?.recording && (window.__qoStatus.elapsedMs ?? 0) >= 2000); ++i) {
      await poll();
      await sleep(100);
    }
    if (!window.__qoStatus?.recording) throw new Error('nothing is recording: ' + JSON.stringify(window.__qoStatus));
    await call('capture_stop');
    let list = [];
    for (let i = 0; i < 1200; ++i) {
      list = await items();
      if (list.length > before) break;
      await sleep(100);
    }
    const info = await call('store_info');
    const item = list.length > before ? list[0] : null;
    return { item, root: info.media_root };
  )");
}

Step nothing_recorded() {
  return in("main", "nothing records", std::string(kMainHelpers) + R"(
    await sleep(4000 * scale);
    await poll();
    return { item: null, recording: window.__qoStatus.recording, count: (await items()).length };
  )");
}

std::vector<Case> cases() {
  using quorvane::testing::PatternWindow;
  const int red_x0 = PatternWindow::kX + 40, red_y0 = PatternWindow::kY + 20;
  const int red_x1 = PatternWindow::kX + 360, red_y1 = PatternWindow::kY + 285;
  std::vector<Case> list;
  list.push_back({"the shortcut's popover, full screen",
                  {act("press Super+Shift+R", [](shell::GtkShell&) { return xdotool({"key", "super+shift+r"}); }),
                   in("popover", "choose Full screen and start", R"(
                     await until('the popover', () => byText('Start recording'));
                     await press(byText('Full screen'), 'the Full screen source');
                     await press(byText('Start recording'), 'Start');
                     return true;)"),
                   record_and_stop()},
                  Expect::Screen});
  list.push_back({"the tray's Record window…",
                  {act("choose Record window… in the tray",
                       [](shell::GtkShell& app) {
                         app.post_main([&app] {
                           if (auto tray = app.state().get<desktop::Tray>()) tray->on_menu_event("record-window");
                         });
                         return Status{};
                       }),
                   in("popover", "pick the pattern's window and start", R"(
                     const entry = await until('the window list', () =>
                         [...document.querySelectorAll('.qo-window-list button')].find((b) => b.textContent.includes('Test pattern')));
                     await press(entry, 'the pattern window');
                     await until('the window chosen', () => document.body.innerText.includes('Test pattern'));
                     await press(byText('Start recording'), 'Start');
                     return true;)"),
                   record_and_stop()},
                  Expect::Window});
  list.push_back({"the tray's Record custom size",
                  {act("choose Record custom size in the tray",
                       [](shell::GtkShell& app) {
                         app.post_main([&app] {
                           if (auto tray = app.state().get<desktop::Tray>()) tray->on_menu_event("record-region");
                         });
                         return Status{};
                       }),
                   in("region-select", "the selector is up", R"(
                     await until('the selector', () => document.querySelector('.qo-region'));
                     await sleep(500);
                     return true;)"),
                   act("drag an area inside the red quarter",
                       [=](shell::GtkShell&) { return drag(red_x0, red_y0, red_x1, red_y1); }),
                   record_and_stop()},
                  Expect::RedArea});
  list.push_back({"the drawer, screen",
                  {in("main", "open the drawer for the screen and start", R"(
                     // Out of the first-run hub, as a click on the rail leaves it.
                     await call('skip_onboarding').catch(() => undefined);
                     const rail = document.querySelector('.qo-rail-item[data-nav="library"]');
                     if (rail) await press(rail, 'the rail');
                     await press(await until('the New button', () => byText('New')), 'New');
                     await press(await until('the menu entry', () => byText('Screen recording')), 'Screen recording');
                     await press(await until('the drawer', () => document.querySelector('.qo-drawer .qo-button-record')), 'Start');
                     return true;)"),
                   record_and_stop()},
                  Expect::Screen});
  list.push_back({"the drawer, window",
                  {in("main", "open the drawer for a window, pick it and start", R"(
                     await press(await until('the New button', () => byText('New')), 'New');
                     await press(await until('the menu entry', () => byText('Screen recording')), 'Screen recording');
                     await press(await until('the Window source', () => [...document.querySelectorAll('.qo-drawer [role=radio]')]
                         .find((b) => b.textContent.trim() === 'Window')), 'Window');
                     const select = await until('the window choice', () => {
                       const s = document.querySelector('.qo-drawer select[aria-label="Window"]');
                       return s && [...s.options].some((o) => o.textContent.includes('Test pattern')) ? s : null;
                     });
                     select.value = [...select.options].find((o) => o.textContent.includes('Test pattern')).value;
                     select.dispatchEvent(new Event('change', { bubbles: true }));
                     const start = document.querySelector('.qo-drawer .qo-button-record');
                     await until('Start enabled', () => !start.disabled);
                     await press(start, 'Start');
                     return true;)"),
                   record_and_stop()},
                  Expect::Window});
  list.push_back({"the drawer, sound only",
                  {in("main", "open the drawer for sound and start", R"(
                     await press(await until('the New button', () => byText('New')), 'New');
                     await press(await until('the menu entry', () => byText('Audio only')), 'Audio only');
                     await press(await until('the drawer', () => document.querySelector('.qo-drawer .qo-button-record')), 'Start');
                     return true;)"),
                   record_and_stop()},
                  Expect::SoundOnly});
  list.push_back({"the drawer's countdown, cancelled",
                  {in("main", "start from the drawer and press Esc during the count", R"(
                     await press(await until('the New button', () => byText('New')), 'New');
                     await press(await until('the menu entry', () => byText('Screen recording')), 'Screen recording');
                     // The count has begun once the page hears of it; Esc then cancels it.
                     const sink = window.__qoDispatchEvent;
                     window.__qoCounting = false;
                     window.__qoDispatchEvent = (name, payload) => {
                       if (name === 'capture:preroll' && payload && payload.active) window.__qoCounting = true;
                       return sink(name, payload);
                     };
                     await press(await until('the drawer', () => document.querySelector('.qo-drawer .qo-button-record')), 'Start');
                     await until('the countdown', () => window.__qoCounting);
                     await sleep(300);
                     window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
                     return true;)"),
                   nothing_recorded()},
                  Expect::Nothing});
  return list;
}

// What the item's frames show, checked against the case's expectation; failures name the entry.
void check_item(const std::string& entry, Expect expect, const Json& result) {
  SCOPED_TRACE(entry);
  if (expect == Expect::Nothing) {
    EXPECT_TRUE(result.value("item", Json()).is_null()) << "the cancelled count recorded " << result.dump();
    EXPECT_FALSE(result.value("recording", true)) << "a recording runs after the count was cancelled";
    return;
  }
  const Json item = result.value("item", Json());
  ASSERT_TRUE(item.is_object()) << "no item came of " << entry << ": " << result.dump();
  const fs::path file = fs::path(result["root"].get<std::string>()) / item["relPath"].get<std::string>();
  ASSERT_TRUE(fs::exists(file)) << file;
  if (expect == Expect::SoundOnly) {
    EXPECT_EQ(item.value("kind", ""), "audio") << item.dump();
    return;
  }
  EXPECT_EQ(item.value("kind", ""), "video") << item.dump();
  const int width = item.value("width", 0), height = item.value("height", 0);
  ASSERT_GT(width, 0);
  ASSERT_GT(height, 0);
  auto frame = quorvane::testing::frame_at(file, 1.0, width, height);
  ASSERT_TRUE(frame) << frame.error();
  std::vector<std::string> misses;
  switch (expect) {
    case Expect::Screen: {
      ASSERT_EQ(width * kScreenHeight, height * kScreenWidth) << "the screen's shape";
      auto whole = quorvane::testing::frame_at(file, 1.0, kScreenWidth, kScreenHeight);
      ASSERT_TRUE(whole) << whole.error();
      misses = quorvane::testing::pattern_misses(*whole, kScreenWidth);
      break;
    }
    case Expect::Window:
      // The pattern's quarters, each at the middle of its quarter of the frame.
      for (int i = 0; i < 4; ++i) {
        const int x = (i % 2) * width / 2 + width / 4, y = (i / 2) * height / 2 + height / 4;
        const Colour got = quorvane::testing::colour_at(*frame, width, x, y);
        if (!quorvane::testing::near(got, PatternWindow::kQuarters[i])) misses.push_back(quorvane::testing::describe(x, y, got));
      }
      break;
    case Expect::RedArea:
      for (int y : {height / 8, height / 2, height * 7 / 8}) {
        for (int x : {width / 8, width / 2, width * 7 / 8}) {
          const Colour got = quorvane::testing::colour_at(*frame, width, x, y);
          if (!quorvane::testing::near(got, PatternWindow::kQuarters[0])) misses.push_back(quorvane::testing::describe(x, y, got));
        }
      }
      break;
    default:
      break;
  }
  EXPECT_TRUE(misses.empty()) << entry << " recorded something else than was chosen: " << ::testing::PrintToString(misses);
}

// Runs the cases' steps one after another on the running app.
class Driver {
 public:
  Driver(shell::GtkShell& app, std::vector<Case> cases) : app_(app), cases_(std::move(cases)) {}

  void start() {
    app_.post_main_after(quorvane::testing::scaled(std::chrono::minutes(12)), [this] {
      ADD_FAILURE() << "the entry points did not finish; stopped at " << where();
      app_.exit(1);
    });
    next();
  }
  std::size_t cases_done() const { return case_; }

 private:
  std::string where() const {
    if (case_ >= cases_.size()) return "the end";
    const auto& c = cases_[case_];
    return c.entry + " / " + (step_ < c.steps.size() ? c.steps[step_].what : "its check");
  }

  void next() {
    if (case_ == cases_.size()) {
      app_.exit(0);
      return;
    }
    const Case& c = cases_[case_];
    if (step_ == c.steps.size()) {
      check_item(c.entry, c.expect, last_);
      ++case_;
      step_ = 0;
      // Whatever a failed case left open does not take the next one down with it.
      app_.run_script("main", quorvane::testing::page_prelude() + "await call('capture_cancel').catch(() => undefined); return true;",
                      [this](Result<std::string>) { app_.post_main_after(1s, [this] { next(); }); });
      return;
    }
    const Step& step = c.steps[step_];
    if (step.act) {
      std::thread([this, &step] {
        auto done = step.act(app_);
        app_.post_main([this, done] {
          if (!done) return fail_case(done.error());
          ++step_;
          next();
        });
      }).detach();
      return;
    }
    run_script(step, 0);
  }

  void run_script(const Step& step, int tries) {
    app_.run_script(step.window, quorvane::testing::page_prelude() + step.script,
                    [this, &step, tries](Result<std::string> result) {
                      // A window still loading, or reloaded under the script: try again shortly.
                      const bool gone = !result && (result.error().find("no longer reachable") != std::string::npos ||
                                               result.error().find("window not found") != std::string::npos);
                      if (gone && tries < 100) {
                        app_.post_main_after(200ms, [this, &step, tries] { run_script(step, tries + 1); });
                        return;
                      }
                      if (!result) return fail_case(result.error());
                      last_ = Json::parse(*result, nullptr, false);
                      ++step_;
                      next();
                    });
  }

  void fail_case(const std::string& why) {
    ADD_FAILURE() << cases_[case_].entry << " failed at \"" << cases_[case_].steps[step_].what << "\": " << why;
    step_ = cases_[case_].steps.size();
    last_ = Json{{"failed", why}};
    // The check of a failed case would only repeat it.
    ++case_;
    step_ = 0;
    app_.run_script("main", quorvane::testing::page_prelude() + "await call('capture_cancel').catch(() => undefined); return true;",
                    [this](Result<std::string>) { app_.post_main_after(1s, [this] { next(); }); });
  }

  shell::GtkShell& app_;
  std::vector<Case> cases_;
  std::size_t case_ = 0;
  std::size_t step_ = 0;
  Json last_;
};

TEST(EntryPoints, EveryEntryPointRecordsWhatWasChosen) {
  quorvane::testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  ::setenv("QUORVANE_MCP_PORT", "0", 1);
  ::unsetenv("QUORVANE_CAPTURE_SOURCE");

  PatternWindow pattern;
  std::unique_ptr<Driver> driver;
  RunHooks hooks;
  hooks.on_ready = [&](shell::Shell& app) {
    auto* gtk = dynamic_cast<shell::GtkShell*>(&app);
    ASSERT_NE(gtk, nullptr);
    driver = std::make_unique<Driver>(*gtk, cases());
    driver->start();
  };
  char name[] = "quorvane";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(run_app(1, argv, hooks), 0);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->cases_done(), cases().size());
}

}  // namespace
