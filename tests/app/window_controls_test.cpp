// The recording controls bar in the whole application under Xvfb beside a window manager, on a
// private session bus, recording from the synthetic source: pointed at, the bar widens; left, it
// narrows again and stays narrow, however the pointer left it: plainly, with a button held down
// and let go outside or on it, or while the bar was still being widened; with and without a
// compositing manager, on an idle machine and with the window's cores kept busy. The pointer is
// the X server's (XTest), the bar's size the X server's too. Pause and Resume pressed in quick
// succession, on the bar and on the library window's banner, are each done in the order pressed,
// and the bar's time stands still while paused and runs again after a resume.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"
#include "windowed_app.hpp"

// Xlib's macros (Status, None, ...) clash with names above: it comes last.
#include "support/compositor.hpp"
#include <X11/extensions/XTest.h>

#include "playback_probe.hpp"
#include "x11/x_windows.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using quorvane::testing::BusyCores;
using quorvane::testing::allowed_cpus;
using quorvane::testing::window_cpus;
using quorvane::testing::ScreenBox;
using quorvane::testing::WindowedApp;
using quorvane::testing::XWindows;

namespace {

constexpr const char* kBarTitle = "Recording controls";
bool collapsed(const ScreenBox& g) { return g.viewable && g.width == 190 && g.height == 54; }
bool expanded(const ScreenBox& g) { return g.viewable && g.width == 420 && g.height == 54; }
// Far from the bar (it starts in the screen's lower right corner).
constexpr int kAwayX = 40, kAwayY = 40;
// How long the bar may take to narrow once left: its own wait (300 ms, and 300 ms after its
// last change) and the resize, with room for a loaded machine (scaled with the load besides).
constexpr auto kNarrowBound = 2500ms;

// The X server's pointer, moved and pressed as a user does.
class Pointer {
 public:
  Pointer() : display_(XOpenDisplay(nullptr)) {}
  ~Pointer() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Pointer(const Pointer&) = delete;
  Pointer& operator=(const Pointer&) = delete;
  bool ok() const { return display_ != nullptr; }

  void move(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, 0);
    XSync(display_, False);
  }
  // In small steps, as a hand moves.
  void glide(int x0, int y0, int x1, int y1) {
    for (int step = 1; step <= 8; ++step) {
      move(x0 + (x1 - x0) * step / 8, y0 + (y1 - y0) * step / 8);
      std::this_thread::sleep_for(15ms);
    }
  }
  void button(bool down) {
    XTestFakeButtonEvent(display_, 1, down ? True : False, 0);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// Polls the X server until the bar is as `ready` says, for at most `limit` (scaled).
std::optional<ScreenBox> bar_when(const std::function<bool(const ScreenBox&)>& ready, std::chrono::milliseconds limit) {
  XWindows x;
  const auto end = std::chrono::steady_clock::now() + quorvane::testing::scaled(limit);
  for (;;) {
    auto seen = x.find(kBarTitle);
    if (seen && ready(*seen)) return seen;
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::string bar_text() {
  XWindows x;
  auto seen = x.find(kBarTitle);
  return seen ? seen->text() : "not there";
}

// The bar narrow, and still narrow a while later (no widening answered late).
void narrows_and_stays(const std::string& what) {
  const auto left = std::chrono::steady_clock::now();
  auto narrow = bar_when(collapsed, kNarrowBound);
  ASSERT_TRUE(narrow) << what << ": the bar is " << bar_text() << " " << kNarrowBound.count()
                      << " ms (scaled) after the pointer left";
  std::printf("[controls] %s: narrow %.0f ms after the leave\n", what.c_str(),
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - left).count());
  XWindows x;
  const auto end = std::chrono::steady_clock::now() + quorvane::testing::scaled(1200ms);
  while (std::chrono::steady_clock::now() < end) {
    auto seen = x.find(kBarTitle);
    ASSERT_TRUE(seen && collapsed(*seen)) << what << ": the bar widened again to " << (seen ? seen->text() : "nothing");
    std::this_thread::sleep_for(20ms);
  }
}

// After a pass over the bar quicker than its widening, it may still widen once the pointer is
// gone; it must then narrow again within the bound, and stay narrow.
void settles_narrow(const std::string& what) {
  const auto left = std::chrono::steady_clock::now();
  const auto end = left + quorvane::testing::scaled(kNarrowBound + 1200ms);
  XWindows x;
  std::chrono::steady_clock::time_point narrow_since{};
  bool narrow = false, widened = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    auto seen = x.find(kBarTitle);
    if (seen && collapsed(*seen)) {
      if (!narrow) narrow_since = now;
      narrow = true;
      if (now - narrow_since >= quorvane::testing::scaled(1200ms)) break;
    } else {
      narrow = false;
      widened = true;
    }
    ASSERT_LT(now, end) << what << ": the bar did not settle narrow; it is " << bar_text();
    std::this_thread::sleep_for(20ms);
  }
  std::printf("[controls] %s: narrow %.0f ms after the leave%s\n", what.c_str(),
              std::chrono::duration<double, std::milli>(narrow_since - left).count(),
              widened ? " (widened after the pass first)" : "");
}

// Where an element of the bar's page is on the screen, the bar being at `bar`.
std::optional<std::pair<int, int>> in_bar(WindowedApp& app, const ScreenBox& bar, const std::string& selector) {
  auto centre = app.page("record-controls", "const r = (await until('" + selector + "', () => document.querySelector('" +
                                                selector + "'))).getBoundingClientRect();"
                                                " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
  if (!centre || !centre->is_array()) return std::nullopt;
  return std::pair{bar.x + (*centre)[0].get<int>(), bar.y + (*centre)[1].get<int>()};
}

// What a window says of the recording's pause, and what the back end says: the button's word,
// whether a press is still being done, the clock, refusal words, and the recording's state.
// `button` finds the window's Pause/Resume button in its page.
struct PauseSaid {
  std::string word;
  bool busy = false;
  std::string clock;
  std::string refused;
  bool paused = false;
  bool starting = false;
  std::int64_t elapsed_ms = 0;
};

std::optional<PauseSaid> pause_said(WindowedApp& app, const std::string& label, const std::string& button,
                                    const std::string& clock) {
  auto got = app.page(label, "const b = " + button + "; const c = " + clock + R"(;
    const r = document.querySelector('.qo-controls-refused, .qo-banner-refused');
    const s = await call('capture_status');
    return { word: b?.textContent.trim() ?? '', busy: b?.getAttribute('aria-busy') === 'true',
             clock: c?.textContent.trim() ?? '', refused: r?.textContent ?? '',
             paused: s.paused, starting: s.starting, elapsed: s.elapsedMs ?? 0 };)");
  if (!got || !got->is_object()) return std::nullopt;
  return PauseSaid{(*got)["word"], (*got)["busy"], (*got)["clock"], (*got)["refused"],
                   (*got)["paused"], (*got)["starting"], (*got)["elapsed"]};
}

// m:ss, as the bar and the banner write a time.
std::string clock_text(std::int64_t ms) {
  const auto s = ms / 1000;
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  return text;
}

// Where a window and the back end agree the last press is done: nothing still being done, the
// recording paused or running (its first frame in) as `paused` says, the button offering the
// other. What was last seen, when that does not come within the bound.
std::pair<bool, PauseSaid> settled(WindowedApp& app, const std::string& label, const std::string& button,
                                   const std::string& clock, bool paused) {
  const auto end = std::chrono::steady_clock::now() + quorvane::testing::scaled(30s);
  PauseSaid last;
  for (;;) {
    if (auto now = pause_said(app, label, button, clock)) {
      last = *now;
      if (!last.busy && last.paused == paused && !last.starting && last.word == (paused ? "Resume" : "Pause")) {
        return {true, last};
      }
    }
    if (std::chrono::steady_clock::now() > end) return {false, last};
    std::this_thread::sleep_for(50ms);
  }
}

std::string said_text(const PauseSaid& s) {
  return "button " + s.word + (s.busy ? " (busy)" : "") + ", clock " + s.clock + ", refused '" + s.refused +
         "', back end " + (s.paused ? "paused" : "running") + (s.starting ? " (starting)" : "") + " at " +
         std::to_string(s.elapsed_ms) + " ms";
}

// Paused: the window's time is the back end's and stands still. Running: it moves on.
void time_follows(WindowedApp& app, const std::string& label, const std::string& button, const std::string& clock,
                  const PauseSaid& at, bool paused, const std::string& what) {
  EXPECT_EQ(at.refused, "") << what;
  if (paused) {
    EXPECT_EQ(at.clock, clock_text(at.elapsed_ms)) << what << ": the time shown is not the recording's";
    // Longer than a second, so a clock that counts on would turn over.
    std::this_thread::sleep_for(quorvane::testing::scaled(1500ms));
    auto later = pause_said(app, label, button, clock);
    ASSERT_TRUE(later) << what;
    EXPECT_EQ(later->clock, at.clock) << what << ": the time ran on while paused";
    EXPECT_EQ(later->elapsed_ms, at.elapsed_ms) << what << ": the back end counted on while paused";
    return;
  }
  const auto end = std::chrono::steady_clock::now() + quorvane::testing::scaled(5s);
  for (;;) {
    auto now = pause_said(app, label, button, clock);
    ASSERT_TRUE(now) << what;
    if (now->clock != at.clock && now->elapsed_ms > at.elapsed_ms) return;
    ASSERT_LT(std::chrono::steady_clock::now(), end) << what << ": the time stands still after the resume: " << said_text(*now);
    std::this_thread::sleep_for(100ms);
  }
}

// Counts the clicks the page hears on the button `button` finds, from now on; the count the
// first call made, or the failure.
Result<Json> clicks_heard(WindowedApp& app, const std::string& label, const std::string& button) {
  return app.page(label, R"(
    if (window.__qoHeard === undefined) {
      window.__qoHeard = 0;
      document.addEventListener('click', (e) => { if (e.target instanceof Element && e.target.closest('button') === )" +
                             button + R"() window.__qoHeard++; }, true);
    }
    return window.__qoHeard;)");
}

// Waits until the page has heard `count` clicks on its button; the count heard last. Presses
// made by the X server's pointer with no time between them do not all reach the page (the
// toolkit drops some before the page sees any event of them), so the bound is short.
int hear(WindowedApp& app, const std::string& label, const std::string& button, int count) {
  const auto end = std::chrono::steady_clock::now() + quorvane::testing::scaled(3s);
  int heard = -1;
  for (;;) {
    auto got = clicks_heard(app, label, button);
    if (got && got->is_number()) heard = got->get<int>();
    if (heard >= count || std::chrono::steady_clock::now() > end) return heard;
    std::this_thread::sleep_for(20ms);
  }
}

// Presses spaced as a hand may space them, from a running recording: the gaps between them.
struct PressRun {
  std::vector<int> gaps_ms;
  std::string what() const {
    std::string text = "Pause";
    for (std::size_t i = 0; i < gaps_ms.size(); ++i) {
      text += " " + std::to_string(gaps_ms[i]) + " ms " + (i % 2 == 0 ? "Resume" : "Pause");
    }
    return text;
  }
};
const std::vector<PressRun> kPressRuns = {{{0}}, {{50}}, {{150}}, {{300}}, {{600}}, {{50, 50}}, {{50, 150}}};

class WindowControls : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    ::setenv("QUORVANE_MCP_PORT", "0", 1);
    ::setenv("QUORVANE_CAPTURE_SOURCE", "synthetic", 1);
    ::unsetenv("QUORVANE_HEADLESS");
  }

  void narrows_after_every_leave(bool busy) {
    const cpu_set_t all = allowed_cpus();
    const cpu_set_t window = window_cpus(all);
    // The window's processes (this one and the web processes it starts) run on those processors.
    if (busy) {
      ASSERT_EQ(sched_setaffinity(0, sizeof(window), &window), 0);
    }
    WindowedApp running([&](WindowedApp& app) {
      quorvane::testing::library_shown(app);
      if (::testing::Test::HasFatalFailure()) return;
      auto started = app.page("main", "await call('capture_start', { mode: 'display' }); return true;");
      ASSERT_TRUE(started) << started.error();
      Pointer pointer;
      ASSERT_TRUE(pointer.ok());
      pointer.move(kAwayX, kAwayY);
      auto bar = bar_when(collapsed, 30s);
      ASSERT_TRUE(bar) << "the narrow bar shows: " << bar_text();
      // The narrow bar's clock, Pause and Stop keep their place on the screen when it widens.
      auto clock = in_bar(app, *bar, ".qo-controls-time");
      auto pause = in_bar(app, *bar, ".qo-controls-pause");
      auto stop = in_bar(app, *bar, ".qo-controls-pause + .qo-hold");
      ASSERT_TRUE(clock && pause && stop);
      std::optional<BusyCores> loops;
      if (busy) loops.emplace(window);

      auto widen_at = [&](std::pair<int, int> at, const std::string& what) {
        pointer.glide(kAwayX, kAwayY, at.first, at.second);
        ASSERT_TRUE(bar_when(expanded, 20s)) << what << ": the bar widens under the pointer: " << bar_text();
      };
      struct Leave {
        const char* what;
        std::function<void()> leave;
      };
      const Leave leaves[] = {
          {"a plain leave",
           [&] {
             widen_at(*clock, "a plain leave");
             pointer.glide(clock->first, clock->second, kAwayX, kAwayY);
           }},
          {"Pause held, the pointer out, let go at once",
           [&] {
             widen_at(*pause, "Pause held");
             pointer.button(true);
             std::this_thread::sleep_for(300ms);
             pointer.glide(pause->first, pause->second, kAwayX, kAwayY);
             pointer.button(false);
           }},
          {"Pause held, the pointer out, let go a second later",
           [&] {
             widen_at(*pause, "Pause held longer");
             pointer.button(true);
             std::this_thread::sleep_for(300ms);
             pointer.glide(pause->first, pause->second, kAwayX, kAwayY);
             std::this_thread::sleep_for(1000ms);
             pointer.button(false);
           }},
          // Stop acts once held for a second: let go well before, outside. Its press captures the pointer.
          {"Stop held briefly, the pointer out, let go outside",
           [&] {
             widen_at(*stop, "Stop held");
             pointer.button(true);
             std::this_thread::sleep_for(150ms);
             pointer.glide(stop->first, stop->second, kAwayX, kAwayY);
             pointer.button(false);
           }},
          // Let go on it, short of its second: no stop; the pointer leaves at once after.
          {"Stop held briefly and let go on it, the pointer out at once",
           [&] {
             widen_at(*stop, "Stop let go on it");
             pointer.button(true);
             std::this_thread::sleep_for(300ms);
             pointer.button(false);
             pointer.glide(stop->first, stop->second, kAwayX, kAwayY);
           }},
      };
      // A leave while the bar is still being widened: soon after the pointer came in, at once,
      // and then later, to land before, during and after the resize.
      const int flights[] = {0, 30, 80, 160, 300};

      const bool composited_runs[] = {false, true};
      for (bool composited : composited_runs) {
        std::optional<quorvane::testing::Compositor> compositor;
        if (composited) {
          compositor.emplace();
          ASSERT_TRUE(compositor->started());
        }
        const std::string where = composited ? " (composited)" : "";
        for (const auto& leave : leaves) {
          const std::string what = leave.what + where;
          SCOPED_TRACE(what);
          ASSERT_TRUE(bar_when(collapsed, 20s)) << "narrow before: " << bar_text();
          leave.leave();
          if (::testing::Test::HasFatalFailure()) return;
          narrows_and_stays(what);
          if (::testing::Test::HasFatalFailure()) return;
        }
        for (int flight : flights) {
          const std::string what = "a leave " + std::to_string(flight) + " ms after coming in" + where;
          SCOPED_TRACE(what);
          ASSERT_TRUE(bar_when(collapsed, 20s)) << "narrow before: " << bar_text();
          pointer.move(clock->first, clock->second);
          std::this_thread::sleep_for(std::chrono::milliseconds(flight));
          pointer.move(kAwayX, kAwayY);
          settles_narrow(what);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
      loops.reset();
      // A held Pause let go outside is no click: the recording runs on.
      auto status = app.page("main", "return await call('capture_status');");
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ((*status)["recording"], true) << status->dump();
      EXPECT_EQ((*status)["paused"], false) << status->dump();
      auto stopped = app.page("main", "await call('capture_stop'); return true;");
      EXPECT_TRUE(stopped) << stopped.error();
    });
    EXPECT_EQ(running.run(), 0);
    if (busy) sched_setaffinity(0, sizeof(all), &all);
  }

  // Each press of Pause or Resume is done, in order, whatever its gap to the one before: on the
  // bar (the X server's pointer) and on the library window's banner.
  void presses_are_done_in_order(bool busy) {
    const cpu_set_t all = allowed_cpus();
    const cpu_set_t window = window_cpus(all);
    if (busy) {
      ASSERT_EQ(sched_setaffinity(0, sizeof(window), &window), 0);
    }
    WindowedApp running([&](WindowedApp& app) {
      quorvane::testing::library_shown(app);
      if (::testing::Test::HasFatalFailure()) return;
      auto started = app.page("main", "await call('capture_start', { mode: 'display' }); return true;");
      ASSERT_TRUE(started) << started.error();
      Pointer pointer;
      ASSERT_TRUE(pointer.ok());
      pointer.move(kAwayX, kAwayY);
      auto bar = bar_when(collapsed, 30s);
      ASSERT_TRUE(bar) << "the narrow bar shows: " << bar_text();
      auto pause = in_bar(app, *bar, ".qo-controls-pause");
      ASSERT_TRUE(pause);
      // Pause keeps its place as the bar widens under the pointer.
      pointer.glide(kAwayX, kAwayY, pause->first, pause->second);
      ASSERT_TRUE(bar_when(expanded, 20s)) << "the bar widens under the pointer: " << bar_text();
      std::optional<BusyCores> loops;
      if (busy) loops.emplace(window);

      struct Surface {
        const char* name;
        const char* label;
        std::string button;
        std::string clock;
        std::function<void()> press;
      };
      const Surface surfaces[] = {
          {"the bar", "record-controls", "document.querySelector('.qo-controls-pause')",
           "document.querySelector('.qo-controls-time')",
           [&] {
             pointer.button(true);
             pointer.button(false);
           }},
          {"the banner", "main", "document.querySelector('.qo-banner-live button')",
           "document.querySelector('.qo-banner-clock')",
           [&] {
             auto pressed = app.page("main", "document.querySelector('.qo-banner-live button').click(); return true;");
             ASSERT_TRUE(pressed) << pressed.error();
           }},
      };
      const int rounds = busy ? 2 : 3;
      for (const auto& surface : surfaces) {
        // Every press made is heard by the page before its outcome is judged: a judgement made
        // before the click arrived would find the state before it.
        auto counting = clicks_heard(app, surface.label, surface.button);
        ASSERT_TRUE(counting) << counting.error();
        int pressed = 0;
        const auto press = [&] {
          surface.press();
          ++pressed;
        };
        for (int round = 1; round <= rounds; ++round) {
          for (const auto& run : kPressRuns) {
            const std::string what = std::string(surface.name) + ", " + run.what() + ", round " + std::to_string(round);
            SCOPED_TRACE(what);
            auto [ready, before] = settled(app, surface.label, surface.button, surface.clock, false);
            ASSERT_TRUE(ready) << "running before: " << said_text(before);
            const int heard_before = pressed;
            press();
            for (int gap : run.gaps_ms) {
              std::this_thread::sleep_for(std::chrono::milliseconds(gap));
              press();
            }
            if (::testing::Test::HasFatalFailure()) return;
            // Judged by the presses the page heard: each of them is done, in order.
            const int heard = hear(app, surface.label, surface.button, pressed);
            ASSERT_GT(heard, heard_before) << "the page heard none of the presses";
            if (heard != pressed) {
              std::printf("[controls] %s: the page heard %d of %d presses\n", what.c_str(), heard - heard_before,
                          pressed - heard_before);
            }
            pressed = heard;
            const bool paused_after = (heard - heard_before) % 2 == 1;
            auto [done, after] = settled(app, surface.label, surface.button, surface.clock, paused_after);
            ASSERT_TRUE(done) << "the presses were not all done: " << said_text(after);
            std::printf("[controls] %s: %s\n", what.c_str(), said_text(after).c_str());
            std::fflush(stdout);
            time_follows(app, surface.label, surface.button, surface.clock, after, paused_after, what);
            if (::testing::Test::HasFatalFailure()) return;
            if (!paused_after) continue;
            // A resume on its own from there.
            press();
            ASSERT_EQ(hear(app, surface.label, surface.button, pressed), pressed) << "the page did not hear the lone press";
            auto [resumed, again] = settled(app, surface.label, surface.button, surface.clock, false);
            ASSERT_TRUE(resumed) << "Resume after the run: " << said_text(again);
            time_follows(app, surface.label, surface.button, surface.clock, again, false, what + ", resumed");
            if (::testing::Test::HasFatalFailure()) return;
          }
        }
      }
      loops.reset();
      auto stopped = app.page("main", "await call('capture_stop'); return true;");
      EXPECT_TRUE(stopped) << stopped.error();
    });
    EXPECT_EQ(running.run(), 0);
    if (busy) sched_setaffinity(0, sizeof(all), &all);
  }

  quorvane::testing::TempDir home;
};

TEST_F(WindowControls, TheBarNarrowsAfterEveryLeaveIdle) { narrows_after_every_leave(false); }
TEST_F(WindowControls, TheBarNarrowsAfterEveryLeaveBesideBusyCores) { narrows_after_every_leave(true); }
TEST_F(WindowControls, PausesAndResumesAreDoneInOrderIdle) { presses_are_done_in_order(false); }
TEST_F(WindowControls, PausesAndResumesAreDoneInOrderBesideBusyCores) { presses_are_done_in_order(true); }

}  // namespace
