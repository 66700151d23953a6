// Every way a user starts, steers and ends a recording, in the real windows (GTK + WebKit under
// Xvfb, a window manager and a sound server), each recording checked by its frames against a
// pattern that shows only in what was chosen: the popover (opened by the record shortcut) for the
// full screen, the tray's "Record window…" and "Record custom size" (the area dragged with the
// pointer), the library's New-recording drawer for the screen (either of two monitors, each with
// its own pattern), a window and sound only, a countdown cancelled, and one paused and started at
// once; the controls bar's Pause, Resume, Notes, Discard, Camera and Stop clicked where a user
// sees them, the bar and the camera bubble dragged, the bar's shape and place read back from the
// X server after hovering; the meeting banner's Dismiss and Record; a Chromium window picked in
// the popover with Capture DevTools on, whose log keeps the extension's events and none of their
// credentials. The meeting banner, the drawer and the widened bar are saved as screenshots in both themes. A case
// that fails names its entry point.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Before Xlib, whose macros (Success, ...) it names.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "desktop/tray.hpp"
#include "meeting/meeting_commands.hpp"
#include "run_app.hpp"
#include "windowed_platform.hpp"
#include "runtime/subprocess.hpp"
#include "shell/gtk_shell.hpp"
#include "support/page_prelude.hpp"
#include "support/split_monitors.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"
#include "x11/chromium_window.hpp"
#include "x11/extension_calls.hpp"
#include "x11/pattern_window.hpp"
#include "x11/screen_grab.hpp"
#include "x11/x_windows.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using quorvane::testing::ChromiumWindow;
using quorvane::testing::Colour;
using quorvane::testing::DevtoolsWatch;
using quorvane::testing::PatternWindow;
using quorvane::testing::ScreenBox;
using quorvane::testing::XWindows;

namespace {

// The Xvfb screen of this suite's ctest entry is two of these monitors side by side; the first is
// the primary one.
constexpr int kScreenWidth = 1280, kScreenHeight = 1024;
// The second monitor's pattern: every quarter another colour than the first's there.
constexpr std::array<Colour, 4> kSecondQuarters = {PatternWindow::kQuarters[3], PatternWindow::kQuarters[2],
                                                   PatternWindow::kQuarters[1], PatternWindow::kQuarters[0]};
// The browser's page in the DevTools case: a colour of neither pattern.
constexpr Colour kBrowserPage{30, 150, 150};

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

// Polls the X server until `ready` holds for the window titled `title`; its last geometry.
Result<ScreenBox> x_window_when(const std::string& title, const std::function<bool(const ScreenBox&)>& ready,
                                const std::string& what, std::chrono::seconds limit = 20s) {
  XWindows x;
  const auto end = std::chrono::steady_clock::now() + quorvane::testing::scaled(limit);
  std::optional<ScreenBox> seen;
  for (;;) {
    seen = x.find(title);
    if (seen && ready(*seen)) return *seen;
    if (std::chrono::steady_clock::now() > end) {
      return fail("gave up waiting for " + what + ": \"" + title + "\" is " + (seen ? seen->text() : "not there"));
    }
    std::this_thread::sleep_for(50ms);
  }
}

// The same geometry on two reads a little apart: the window manager is done with it.
Result<ScreenBox> x_window_settled(const std::string& title, const std::function<bool(const ScreenBox&)>& ready,
                                   const std::string& what, std::chrono::seconds limit = 20s) {
  for (int tries = 0; tries < 40; ++tries) {
    auto first = x_window_when(title, ready, what, limit);
    if (!first) return first;
    std::this_thread::sleep_for(300ms);
    auto second = x_window_when(title, ready, what);
    if (!second) return second;
    if (*first == *second) return second;
  }
  return fail(what + ": \"" + title + "\" keeps moving");
}

Status click_at(int x, int y, std::chrono::milliseconds held = 0ms) {
  if (auto moved = xdotool({"mousemove", std::to_string(x), std::to_string(y)}); !moved) return moved;
  std::this_thread::sleep_for(100ms);
  if (held == 0ms) return xdotool({"click", "1"});
  if (auto down = xdotool({"mousedown", "1"}); !down) return down;
  std::this_thread::sleep_for(held);
  return xdotool({"mouseup", "1"});
}

// What a case's recording must show.
enum class Expect {
  Screen,     // the whole screen: the pattern's quarters where the pattern window is
  SecondScreen,  // the second monitor: its own pattern's quarters
  Window,     // the pattern window alone: its quarters fill the frame
  RedArea,    // an area inside the pattern's red quarter: red everywhere
  BrowserPage,  // the browser's window: its page's colour below the browser's own bars
  SoundOnly,  // an audio item
  Nothing,    // no item at all
};

// One step of a case: a script in a window (its result checked), or an action of the user's on the
// X server, run off the main thread so the windows keep drawing.
struct Step {
  std::string what;
  std::string window;  // empty: `act` instead of a script
  std::string script;
  std::function<Status(shell::GtkShell&, const Json& last)> act;  // `last`: the latest script's answer
};

struct Case {
  std::string entry;  // the entry point, as the failure names it
  std::vector<Step> steps;
  Expect expect;
  // What the case saw besides the item, checked after its steps (the last script's answer given).
  std::function<void(const Json& last)> also = nullptr;
  // A place on the screen whose colour in the recording's last second is not the pattern's.
  std::function<std::pair<int, int>()> last_frame_dark_at = nullptr;
  // Ends what the case started (a browser), once it is over, passed or failed.
  std::function<void()> tidy = nullptr;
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
  return Step{std::move(what), "", "", [body = std::move(body)](shell::GtkShell& app, const Json&) { return body(app); }};
}
Step act_on(std::string what, std::function<Status(shell::GtkShell&, const Json&)> body) {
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

// Where the bar's buttons are in its page (centres and edges, in the page's pixels), whether
// anything is cut off at its edges, and whether the recording is paused.
const char* kBarLayout = R"(
  // A window made a moment ago may still be loading its page: its controls tell it has drawn.
  await until('the page', () => window.__QO_INVOKE_KEY__ && document.querySelector('button, input'));
  const at = {};
  for (const b of document.querySelectorAll('button, .qo-controls-time, input')) {
    const r = b.getBoundingClientRect();
    const name = b.matches('.qo-controls-time') ? 'clock' : b.matches('input') ? 'input' : b.textContent.trim();
    at[name] = { x: r.left + r.width / 2, y: r.top + r.height / 2, left: r.left, right: r.right };
  }
  const s = await call('capture_status');
  return { at, width: window.innerWidth, scroll: document.documentElement.scrollWidth, paused: s.paused,
           recording: s.recording };
)";

// Waits for the item of a recording stopped elsewhere (not by this script), with its notes.
Step item_lands() {
  return in("main", "wait for the item", std::string(kMainHelpers) + R"(
    const before = window.__qoBefore ?? 0;
    let list = [];
    for (let i = 0; i < 1200; ++i) {
      list = await items();
      if (list.length > before) break;
      await sleep(100);
    }
    await poll();
    const info = await call('store_info');
    const item = list.length > before ? list[0] : null;
    // The notes typed during the recording are the item's once its import is done.
    let notes = null;
    for (let i = 0; item && i < (window.__qoNoteDue ? 150 : 1); ++i) {
      notes = await call('get_notes', { mediaId: item.id });
      if (JSON.stringify(notes).includes(window.__qoNoteDue ?? '')) break;
      await sleep(100);
    }
    window.__qoNoteDue = null;
    return { item, root: info.media_root, recording: window.__qoStatus.recording, notes };
  )");
}

// Starts a recording of the primary screen from the main window, as the popover does, and waits
// until it records; the library's count is kept for `item_lands`.
Step start_screen_recording() {
  return in("main", "start a recording of the screen", std::string(kMainHelpers) + R"(
    await until('the page', () => window.__QO_INVOKE_KEY__);
    window.__qoBefore = (await items()).length;
    window.__qoStatus = null;
    // Sent again after its page was lost, the step finds its recording running.
    if (!(await call('capture_status')).recording) await call('capture_start', { mode: 'display', mic: false, systemAudio: false });
    for (let i = 0; i < 900 && !(window.__qoStatus?.recording && !window.__qoStatus.starting); ++i) {
      await poll();
      await sleep(100);
    }
    if (!window.__qoStatus?.recording) throw new Error('nothing records: ' + JSON.stringify(window.__qoStatus));
    return true;
  )");
}

struct BarWatch {
  ScreenBox before, expanded, after, dragged;
  std::optional<ScreenBox> work;
  Json paused_layout;
  std::pair<int, int> pause_at{0, 0};
};
constexpr const char* kBarTitle = "Recording controls";
bool bar_collapsed(const ScreenBox& g) { return g.viewable && g.width == 190 && g.height == 54; }
bool bar_expanded(const ScreenBox& g) { return g.viewable && g.width == 420 && g.height == 54; }


// Where an element of a window's page is on the screen: the window's place on the X server plus
// the element's centre in `layout` (an answer of kBarLayout).
Result<std::pair<int, int>> on_screen(const std::string& title, const Json& layout, const std::string& name) {
  if (!layout.contains("at") || !layout["at"].contains(name)) return fail("no " + name + " in " + layout.dump());
  auto window = x_window_when(title, [](const ScreenBox& g) { return g.viewable; }, title);
  if (!window) return fail(window.error());
  return std::pair{window->x + int(layout["at"][name]["x"].get<double>()),
                   window->y + int(layout["at"][name]["y"].get<double>())};
}

// Points at the bar's clock and waits until the bar has widened under the pointer.
Status widen_bar() {
  // Narrow, or already wide under a pointer that is still there.
  auto bar = x_window_when(kBarTitle, [](const ScreenBox& g) { return bar_collapsed(g) || bar_expanded(g); }, "the bar");
  if (!bar) return fail(bar.error());
  // The clock sits left of Pause and Stop, the same in the narrow and the wide bar.
  if (auto moved = xdotool({"mousemove", std::to_string(bar->x + bar->width - 150), std::to_string(bar->y + bar->height / 2)});
      !moved)
    return moved;
  auto wide = x_window_settled(kBarTitle, bar_expanded, "the bar to widen under the pointer");
  return wide ? Status{} : fail(wide.error());
}

// Clicks (or holds, for a button that acts once held) the element `name` of the window titled
// `title`, as located by the last layout.
Step press_in(std::string title, std::string name, std::chrono::milliseconds held = 0ms) {
  return act_on("press " + name + " in \"" + title + "\"", [title, name, held](shell::GtkShell&, const Json& layout) -> Status {
    auto at = on_screen(title, layout, name);
    if (!at) return fail(at.error());
    return click_at(at->first, at->second, held);
  });
}

Step shows_and_stays(std::string title, std::string what) {
  return act(what, [title, what](shell::GtkShell&) -> Status {
    auto shown = x_window_settled(title, [](const ScreenBox& g) { return g.viewable; }, what);
    return shown ? Status{} : fail(shown.error());
  });
}

Step goes_away(std::string title, std::string what) {
  return act(what, [title, what](shell::GtkShell&) -> Status {
    auto gone = x_window_when(title, [](const ScreenBox& g) { return !g.viewable; }, what, 10s);
    if (gone) return {};
    // Gone from the X server altogether counts as well.
    return XWindows().find(title) ? fail(gone.error()) : Status{};
  });
}

Step layout_of(std::string window) { return in(std::move(window), "where its buttons are", kBarLayout); }

// The meeting detector's offer, as it comes when a microphone has been in use for a while.
Step meeting_offered() {
  return act("a meeting is detected", [](shell::GtkShell& app) {
    app.post_main([&app] { meeting::show_meeting_banner(app, {"Built-in Microphone"}); });
    return Status{};
  });
}

// The popover on the X server: of the windows titled "quorvane" (the library window is one too),
// the one as narrow as the popover.
Result<ScreenBox> popover_box() {
  const auto end = std::chrono::steady_clock::now() + quorvane::testing::scaled(20s);
  for (;;) {
    for (const ScreenBox& box : XWindows().find_all("quorvane")) {
      if (box.viewable && box.width == 336) return box;
    }
    if (std::chrono::steady_clock::now() > end) return fail("the popover is not on the screen");
    std::this_thread::sleep_for(50ms);
  }
}

// Waits until the popover's contents are on the screen. Shown again, it is mapped with nothing of
// it visible until its page has painted the new showing (its state and size brought up to date):
// until then a click passes through it to what lies below, and its page's layout is the last
// showing's, or one on its way to the new size.
Status popover_on_screen(shell::GtkShell& app) {
  const auto end = std::chrono::steady_clock::now() + quorvane::testing::scaled(20s);
  while (!app.shows_contents("popover").value_or(false)) {
    if (std::chrono::steady_clock::now() > end) return fail("the popover's contents never came on the screen");
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

// The library window on the X server: the widest window titled "quorvane".
Result<ScreenBox> library_box() {
  std::optional<ScreenBox> widest;
  for (const ScreenBox& box : XWindows().find_all("quorvane")) {
    if (box.viewable && box.width > 336 && (!widest || box.width > widest->width)) widest = box;
  }
  if (!widest) return fail("the library window is not on the screen");
  return *widest;
}

// Where the popover's buttons and toggles are in its page (a toggle: its box), whether each is
// on (a source: chosen; a toggle: ticked), and what the popover says. Appended to a script that
// first waits for what the step expects.
const char* kPopoverLayout = R"(
  const at = {};
  for (const e of document.querySelectorAll('.qo-popover button, .qo-popover label')) {
    const input = e.matches('label') ? e.querySelector('input') : null;
    const r = (input ?? e).getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    at[e.textContent.replace(/\s+/g, ' ').trim()] = { x: r.left + r.width / 2, y: r.top + r.height / 2,
        on: input ? input.checked : e.getAttribute('aria-checked') === 'true' };
  }
  return { at, text: document.body.innerText };
)";

// The element of the last popover layout named `name` (or whose name contains it).
Result<Json> in_layout(const Json& layout, const std::string& name, bool containing) {
  if (layout.contains("at")) {
    for (const auto& [label, place] : layout["at"].items()) {
      if (label == name || (containing && label.find(name) != std::string::npos)) return place;
    }
  }
  return fail("the popover has no \"" + name + "\": " + layout.dump());
}

// A click on the popover's element `name`, where the user sees it.
Step click_in_popover(std::string name, bool containing = false) {
  return act_on("click \"" + name + "\" in the popover", [name, containing](shell::GtkShell& app, const Json& layout) -> Status {
    auto place = in_layout(layout, name, containing);
    if (!place) return fail(place.error());
    if (auto seen = popover_on_screen(app); !seen) return seen;
    auto popover = popover_box();
    if (!popover) return fail(popover.error());
    return click_at(popover->x + int((*place)["x"].get<double>()), popover->y + int((*place)["y"].get<double>()));
  });
}

// The popover's page once `ready` (a JavaScript expression) holds, with its layout.
Step popover_when(std::string what, std::string ready) {
  return in("popover", what, "await until(" + Json(what).dump() + ", () => " + ready + ");" + kPopoverLayout);
}

// The theme chosen in the library's Preferences menu, as a user does; every open window follows.
Step choose_theme(const std::string& theme) {
  return in("main", "choose the " + theme + " theme in Preferences", "const theme = " + Json(theme).dump() + R"(;
    await until('the page', () => window.__QO_INVOKE_KEY__);
    const prefs = await until('Preferences', () => document.querySelector('button[aria-label="Preferences"]'));
    if (prefs.getAttribute('aria-expanded') !== 'true') await press(prefs, 'Preferences');
    await press(await until('the theme choice', () => document.querySelector('[data-theme-choice="' + theme + '"]')), theme);
    if (prefs.getAttribute('aria-expanded') === 'true') await press(prefs, 'Preferences, to close it');
    if (theme !== 'system') await until(theme + ' applied', () => document.documentElement.getAttribute('data-theme') === theme);
    return true;)");
}

// A window's page once it shows `theme` and has painted it; the box of `selector` in the page,
// and that of `inner` (when given) as its "inner".
Step painted_in(const std::string& window, const std::string& theme, const std::string& selector,
                const std::string& inner = "") {
  return in(window, "the " + theme + " theme painted in " + window,
            "const theme = " + Json(theme).dump() + ", selector = " + Json(selector).dump() +
                ", inner = " + Json(inner).dump() + R"(;
    await until(theme + ' theme', () => document.documentElement.getAttribute('data-theme') === theme &&
        document.querySelector(selector) && (!inner || document.querySelector(inner)));
    await document.fonts.ready;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await sleep(300);
    const boxOf = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, width: r.width, height: r.height }; };
    return { ...boxOf(document.querySelector(selector)), inner: inner ? boxOf(document.querySelector(inner)) : null };)");
}

bool banner_expanded(const ScreenBox& g) { return g.viewable && g.width == 340 && g.height == 60; }

// The expanded meeting banner in `theme`, saved as banner-<theme>.png.
std::vector<Step> banner_in_theme(const std::string& theme) {
  return {choose_theme(theme), meeting_offered(), painted_in("meeting-banner", theme, ".qo-meeting-banner"),
          act("save the banner in the " + theme + " theme", [theme](shell::GtkShell&) -> Status {
            auto banner = x_window_settled("Meeting detected", banner_expanded, "the banner, expanded");
            if (!banner) return fail(banner.error());
            return quorvane::testing::screenshot(*banner, SCREENSHOT_DIR, "banner-" + theme + ".png");
          })};
}

// Waits until every pattern window is off the screen (`shown` false) or back where it was.
Status patterns_shown(const std::vector<PatternWindow*>& patterns, bool shown) {
  // Mapped or unmapped as asked, and the screen shows it: the patterns drawn again, or at their
  // places what they covered.
  const auto end = std::chrono::steady_clock::now() + quorvane::testing::scaled(20s);
  while (!std::ranges::all_of(patterns, [&](PatternWindow* p) {
    return (shown ? p->placed() : !p->viewable()) && p->seen_on_screen() == shown;
  })) {
    if (std::chrono::steady_clock::now() > end) return fail(shown ? "the patterns are not back" : "the patterns stay");
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

// The open New-recording drawer in `theme`, saved as drawer-<theme>.png, with the contrast of its
// Start button's label put in `contrasts`; the patterns, which stay above the library window, are
// taken off the screen for it.
std::vector<Step> drawer_in_theme(const std::string& theme, std::vector<PatternWindow*> patterns,
                                  std::shared_ptr<std::map<std::string, double>> contrasts) {
  return {choose_theme(theme), painted_in("main", theme, ".qo-drawer", ".qo-drawer .qo-button-record"),
          act_on("save the drawer in the " + theme + " theme",
                 [theme, patterns, contrasts](shell::GtkShell&, const Json& drawer) -> Status {
            auto window = library_box();
            if (!window) return fail(window.error());
            const int x = window->x + int(drawer["left"].get<double>()), y = window->y + int(drawer["top"].get<double>());
            // What of the drawer is on the screen.
            const int width = std::min(int(drawer["width"].get<double>()), window->x + window->width - x);
            const int height = std::min(int(drawer["height"].get<double>()), window->y + window->height - y);
            if (width < 100 || height < 100) return fail("the drawer is not on the screen: " + drawer.dump());
            for (PatternWindow* p : patterns) p->hide();
            // Inside the Start button's rounded corners: its ground and its label only.
            const Json& button = drawer["inner"];
            const ScreenBox label{window->x + int(button["left"].get<double>()) + 12,
                                  window->y + int(button["top"].get<double>()) + 6,
                                  int(button["width"].get<double>()) - 24, int(button["height"].get<double>()) - 12, true};
            Status shot = patterns_shown(patterns, false);
            // The library window has repainted the button they covered once two looks at it agree.
            if (shot) shot = quorvane::testing::screen_settled(label);
            if (shot) shot = quorvane::testing::screenshot({x, y, width, height, true}, SCREENSHOT_DIR, "drawer-" + theme + ".png");
            if (shot) {
              auto rgb = quorvane::testing::screen_rgb(label);
              if (rgb) (*contrasts)[theme] = quorvane::testing::text_contrast(*rgb, label.width, label.height);
              else shot = fail(rgb.error());
            }
            for (PatternWindow* p : patterns) p->show();
            if (auto back = patterns_shown(patterns, true); !back) return back;
            return shot;
          })};
}

// `patterns`: the pattern windows on the screen, which some cases take away for a while.
std::vector<Case> cases(const std::vector<PatternWindow*>& patterns) {
  using quorvane::testing::PatternWindow;
  const int red_x0 = PatternWindow::kX + 40, red_y0 = PatternWindow::kY + 20;
  const int red_x1 = PatternWindow::kX + 360, red_y1 = PatternWindow::kY + 285;
  std::vector<Case> list;
  // Not a recording: the first run's camera row answers its Open settings on screen.
  list.push_back({"the first run's camera Open settings",
                  {in("main", "press Open settings in the camera's row", R"(
                     await until('the page', () => window.__QO_INVOKE_KEY__);
                     const row = await until('the permissions row', () => document.querySelector('[data-row="permissions"] button'));
                     await press(row, 'the permissions row');
                     const camera = await until('the camera row', () => document.querySelector('[data-grant="camera"]'));
                     if (camera.dataset.granted === 'true') return { item: null, recording: false, granted: true };
                     await press(await until('Open settings', () => byText('Open settings', 'button', camera)), 'Open settings');
                     const hint = await until('what to do about the camera', () => camera.querySelector('.qo-grant-hint'), 10);
                     if (!hint.textContent.includes('camera')) throw new Error('the hint says ' + hint.textContent);
                     await press(byText('← All steps'), 'back to all steps');
                     return { item: null, recording: (await call('capture_status')).recording };)")},
                  Expect::Nothing});
  list.push_back({"the shortcut's popover, full screen",
                  {act("press Super+Shift+R", [](shell::GtkShell&) { return xdotool({"key", "super+shift+r"}); }),
                   in("popover", "choose Full screen and start", R"(
                     await until('the popover', () => byText('Start recording'));
                     await press(byText('Full screen'), 'the Full screen source');
                     await press(byText('Start recording'), 'Start');
                     return true;)"),
                   record_and_stop()},
                  Expect::Screen});
  // A Chromium window on the second monitor, picked in the popover with its DevTools toggle on;
  // the extension's events reach the item's log without the credentials they carried.
  if (ChromiumWindow::installed()) {
    auto browser = std::make_shared<std::unique_ptr<ChromiumWindow>>();
    auto watch = std::make_shared<DevtoolsWatch>();
    list.push_back(
        {"the popover's Window with Capture DevTools, a Chromium window",
         {act("start Chromium on the second monitor",
              [browser](shell::GtkShell&) -> Status {
                // A browser's first start on a fresh profile is slow on a busy machine.
                *browser = std::make_unique<ChromiumWindow>(ChromiumWindow::Options{
                    .x = kScreenWidth + 200, .y = 120, .width = 800, .height = 600, .page = kBrowserPage, .title = "DevTools target"});
                auto shown = x_window_settled((*browser)->window_title(),
                                              [](const ScreenBox& g) { return g.viewable && g.width >= 400 && g.height >= 300; },
                                              "the browser window", 60s);
                if (!shown) {
                  (*browser)->stop();
                  return fail(shown.error() + "; the browser said: " + (*browser)->log());
                }
                if (shown->x < kScreenWidth) return fail("the browser window is not on the second monitor: " + shown->text());
                return Status{};
              }),
          act("press Super+Shift+R on the first monitor",
              [](shell::GtkShell& app) -> Status {
                if (auto moved = xdotool({"mousemove", std::to_string(kScreenWidth / 2), std::to_string(kScreenHeight / 2)}); !moved)
                  return moved;
                if (auto pressed = xdotool({"key", "super+shift+r"}); !pressed) return pressed;
                // The layout the clicks below go by is read from the popover the user sees.
                return popover_on_screen(app);
              }),
          popover_when("the popover's sources", "byText('Start recording') && byText('Window')"),
          click_in_popover("Window"),
          popover_when("Window chosen", "byText('Window')?.getAttribute('aria-checked') === 'true'"),
          act_on("no window is chosen yet",
                 [](shell::GtkShell&, const Json& layout) -> Status {
                   // A window chosen earlier would be recorded at once instead of the list opening.
                   if (layout.value("text", "").find(" — ") != std::string::npos) return fail("a window is chosen already: " + layout.dump());
                   return Status{};
                 }),
          click_in_popover("Start recording"),
          popover_when("the window list", "[...document.querySelectorAll('.qo-window-list button')].some((b) => "
                                          "b.textContent.includes('DevTools target'))"),
          click_in_popover("DevTools target", true),
          popover_when("the browser window chosen, with its DevTools toggle",
                       "document.body.innerText.includes('DevTools target') && byText('Start recording') && "
                       "[...document.querySelectorAll('.qo-popover label')].some((l) => l.textContent.includes('DevTools'))"),
          act_on("switch Capture DevTools on",
                 [](shell::GtkShell&, const Json& layout) -> Status {
                   auto toggle = in_layout(layout, "Capture DevTools", false);
                   if (!toggle) return fail(toggle.error());
                   if ((*toggle)["on"].get<bool>()) return Status{};
                   auto popover = popover_box();
                   if (!popover) return fail(popover.error());
                   return click_at(popover->x + int((*toggle)["x"].get<double>()), popover->y + int((*toggle)["y"].get<double>()));
                 }),
          popover_when("Capture DevTools on", "[...document.querySelectorAll('.qo-popover label')].find((l) => "
                                              "l.textContent.includes('DevTools'))?.querySelector('input')?.checked"),
          click_in_popover("Start recording"),
          in("main", "the browser window records, with its DevTools", std::string(kMainHelpers) + R"(
            window.__qoStatus = null;
            for (let i = 0; i < 900 && !(window.__qoStatus?.recording && !window.__qoStatus.starting); ++i) {
              await poll();
              await sleep(100);
            }
            if (!window.__qoStatus?.recording) throw new Error('nothing records: ' + JSON.stringify(window.__qoStatus));
            if (!window.__qoStatus.captureDevtools) throw new Error('recording without DevTools: ' + JSON.stringify(window.__qoStatus));
            return true;)"),
          act("post DevTools events as the extension does", [watch](shell::GtkShell& app) { return quorvane::testing::post_as_extension(app, *watch); }),
          record_and_stop(),
          in("main", "the item's DevTools log is kept", std::string(kMainHelpers) + R"(
            const item = (await items())[0] ?? null;
            let kept = false;
            for (let i = 0; item && i < 600 && !kept; ++i) {
              kept = (await call('devtools_present_media_ids')).includes(item.id);
              if (!kept) await sleep(100);
            }
            const info = await call('store_info');
            return { item, root: info.media_root, kept };)")},
         Expect::BrowserPage,
         [watch](const Json& landed) {
           EXPECT_EQ(watch->state["devtools"]["target"].value("title", ""), "DevTools target - Chromium")
               << "/ext/state names the recorded window: " << watch->state.dump();
           EXPECT_EQ(watch->reply, (Json{{"status", 200}, {"body", {{"accepted", 4}, {"dropped", 0}}}}))
               << "the extension's batch during the recording";
           ASSERT_TRUE(landed.value("kept", false)) << "the item has no DevTools log: " << landed.dump();
           const fs::path file = fs::path(landed["root"].get<std::string>()) / "devtools" /
                                 (landed["item"]["sha256"].get<std::string>() + ".jsonl");
           std::string raw;
           const auto lines = quorvane::testing::log_lines(file, raw);
           ASSERT_FALSE(lines.empty()) << file;
           for (const char* secret : quorvane::testing::kSecrets) {
             EXPECT_EQ(raw.find(secret), std::string::npos) << "the log keeps the credential " << secret << ":\n" << raw;
           }
           // Every posted event is there, once, on the recording's timeline, with what it said
           // besides its credentials.
           for (const Json& sent : watch->posted) {
             const std::string mark = sent["mark"];
             std::vector<Json> found;
             for (const Json& line : lines) {
               if (line.is_object() && line.value("mark", "") == mark) found.push_back(line);
             }
             ASSERT_EQ(found.size(), 1u) << mark << " in\n" << raw;
             EXPECT_EQ(found[0].value("kind", ""), sent["kind"].get<std::string>()) << found[0].dump();
             EXPECT_EQ(found[0].value("wallMs", Json()), sent["wallMs"]) << found[0].dump();
             EXPECT_TRUE(found[0].value("offsetMs", Json()).is_number_unsigned()) << found[0].dump();
           }
           for (const Json& line : lines) {
             if (!line.is_object() || line.value("mark", "") != "qv-event-2") continue;
             EXPECT_TRUE(line.value("url", "").starts_with("https://api.example.test/items?page=2&access_token=")) << line.dump();
             EXPECT_EQ(line["requestHeaders"].value("Accept", ""), "application/json") << line.dump();
             EXPECT_EQ(line["responseHeaders"].value("Content-Type", ""), "application/json") << line.dump();
           }
         },
         nullptr,
         [browser] {
           if (*browser) (*browser)->stop();
         }});
  }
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
  {
    // The open drawer is saved in both themes before it starts.
    std::vector<Step> steps{in("main", "open the drawer for the screen", R"(
                              // Out of the first-run hub, as a click on the rail leaves it.
                              await call('skip_onboarding').catch(() => undefined);
                              const rail = document.querySelector('.qo-rail-item[data-nav="library"]');
                              if (rail) await press(rail, 'the rail');
                              await press(await until('the New button', () => byText('New')), 'New');
                              await press(await until('the menu entry', () => byText('Screen recording')), 'Screen recording');
                              await until('the drawer', () => document.querySelector('.qo-drawer .qo-button-record'));
                              return true;)")};
    auto contrasts = std::make_shared<std::map<std::string, double>>();
    for (const char* theme : {"light", "dark"}) {
      std::ranges::move(drawer_in_theme(theme, patterns, contrasts), std::back_inserter(steps));
    }
    steps.push_back(choose_theme("system"));
    steps.push_back(in("main", "start from the drawer", R"(
      await press(await until('the drawer', () => document.querySelector('.qo-drawer .qo-button-record')), 'Start');
      return true;)"));
    steps.push_back(record_and_stop());
    list.push_back({"the drawer, screen", std::move(steps), Expect::Screen, [contrasts](const Json&) {
                      for (const char* theme : {"light", "dark"}) {
                        ASSERT_TRUE(contrasts->contains(theme)) << theme;
                        EXPECT_GE(contrasts->at(theme), 4.5)
                            << "the drawer's Start recording is hard to read in the " << theme << " theme";
                      }
                    }});
  }
  for (const auto& [screen, expect] : {std::pair{"Screen 2", Expect::SecondScreen}, std::pair{"Screen 1 · main", Expect::Screen}}) {
    list.push_back({std::string("the drawer, ") + screen + " chosen",
                    {in("main", std::string("open the drawer for the screen, choose ") + screen + " and start", R"(
                       const screen = )" + Json(screen).dump() + R"(;
                       await press(await until('the New button', () => byText('New')), 'New');
                       await press(await until('the menu entry', () => byText('Screen recording')), 'Screen recording');
                       const choice = await until('the screens', () => [...document.querySelectorAll('.qo-drawer .qo-screens [role=radio]')]
                           .find((b) => b.textContent.trim() === screen));
                       await press(choice, screen);
                       await until(screen + ' chosen', () => choice.getAttribute('aria-checked') === 'true');
                       await press(document.querySelector('.qo-drawer .qo-button-record'), 'Start');
                       return true;)"),
                     record_and_stop()},
                    expect});
  }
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
  {
    // The widened bar is saved in both themes on the way, as bar-<theme>.png.
    std::vector<Step> steps{start_screen_recording()};
    for (const std::string theme : {"light", "dark"}) {
      steps.push_back(choose_theme(theme));
      steps.push_back(painted_in("record-controls", theme, ".qo-controls"));
      steps.push_back(act("save the widened bar in the " + theme + " theme", [theme](shell::GtkShell&) -> Status {
        if (auto wide = widen_bar(); !wide) return wide;
        auto bar = x_window_settled(kBarTitle, bar_expanded, "the bar, widened");
        if (!bar) return fail(bar.error());
        return quorvane::testing::screenshot(*bar, SCREENSHOT_DIR, "bar-" + theme + ".png");
      }));
    }
    steps.push_back(choose_theme("system"));
    for (Step step : {act("point at the bar", [](shell::GtkShell&) { return widen_bar(); }), layout_of("record-controls"),
                      press_in(kBarTitle, "Discard", 1400ms), nothing_recorded()}) {
      steps.push_back(std::move(step));
    }
    list.push_back({"the controls bar's Discard", std::move(steps), Expect::Nothing});
  }
  {
    auto bubble = std::make_shared<ScreenBox>();
    auto clamped = std::make_shared<ScreenBox>();
    list.push_back(
        {"the controls bar's Camera: the bubble, dragged, shows in the recording",
         {start_screen_recording(), act("point at the bar", [](shell::GtkShell&) { return widen_bar(); }),
          layout_of("record-controls"), press_in(kBarTitle, "Camera"),
          in("camera-bubble", "the bubble's page is up", R"(
            await until('the bubble', () => document.querySelector('.qo-bubble'));
            await sleep(300);
            return true;)"),
          act("drag the bubble past the left edge, then onto the red quarter",
              [bubble, clamped](shell::GtkShell&) -> Status {
                auto shown = x_window_settled("Camera", [](const ScreenBox& g) { return g.viewable; }, "the bubble");
                if (!shown) return fail(shown.error());
                const int x = shown->x + shown->width / 2, y = shown->y + shown->height * 3 / 4;
                if (auto dragged = drag(x, y, 10, y - 200); !dragged) return dragged;
                auto kept = x_window_settled("Camera", [](const ScreenBox& g) { return g.viewable && g.x == 0; },
                                             "the bubble kept inside the screen");
                if (!kept) return fail(kept.error());
                *clamped = *kept;
                const auto red = PatternWindow::probes()[0].first;
                const int from_x = kept->x + kept->width / 2, from_y = kept->y + kept->height * 3 / 4;
                if (auto dragged = drag(from_x, from_y, red.first, red.second + kept->height / 4); !dragged) return dragged;
                auto placed = x_window_settled("Camera", [](const ScreenBox& g) { return g.viewable; }, "the bubble");
                if (!placed) return fail(placed.error());
                *bubble = *placed;
                return xdotool({"mousemove", "20", "20"});
              }),
          in("main", "record two seconds more", std::string(kMainHelpers) + R"(
            await poll();
            const end = (window.__qoStatus.elapsedMs ?? 0) + 2000;
            for (let i = 0; i < 900 && window.__qoStatus.recording && (window.__qoStatus.elapsedMs ?? 0) < end; ++i) {
              await sleep(100);
              await poll();
            }
            if (!window.__qoStatus.recording) throw new Error('the recording ended: ' + JSON.stringify(window.__qoStatus));
            return true;)"),
          act("point at the bar", [](shell::GtkShell&) { return widen_bar(); }), layout_of("record-controls"),
          press_in(kBarTitle, "Stop", 1400ms), item_lands()},
         Expect::Screen,
         [bubble, clamped](const Json&) {
           EXPECT_EQ(clamped->x, 0) << "the bubble dragged past the left edge is kept inside: " << clamped->text();
           // The bubble covers the red quarter where it was put: its face is there at the end.
           const auto red = PatternWindow::probes()[0].first;
           EXPECT_TRUE(bubble->x < red.first && red.first < bubble->x + bubble->width && bubble->y < red.second &&
                       red.second < bubble->y + bubble->height)
               << "the bubble did not follow the drag: " << bubble->text();
         }});
    list.back().last_frame_dark_at = [bubble] {
      return std::pair{bubble->x + bubble->width / 2, bubble->y + bubble->height * 3 / 4};
    };
  }
  list.push_back({"the drawer's countdown, paused, then Start now",
                  {in("main", "start from the drawer", R"(
                     await press(await until('the New button', () => byText('New')), 'New');
                     await press(await until('the menu entry', () => byText('Screen recording')), 'Screen recording');
                     await press(await until('the drawer', () => document.querySelector('.qo-drawer .qo-button-record')), 'Start');
                     return true;)"),
                   shows_and_stays("quorvane-countdown", "the countdown shows"), layout_of("countdown"),
                   press_in("quorvane-countdown", "Pause Space"),
                   in("main", "the count waits while paused", std::string(kMainHelpers) + R"(
                     // Longer than the whole count: paused, it must not have started.
                     await sleep(4500 * scale);
                     await poll();
                     if (window.__qoStatus.recording) throw new Error('the paused count started the recording');
                     return true;)"),
                   in("countdown", "the count says it is paused", R"(
                     await until('Paused', () => document.body.innerText.includes('Paused'));)" +
                         std::string(kBarLayout)),
                   press_in("quorvane-countdown", "Start now S"), record_and_stop()},
                  Expect::Screen});
  list.push_back({"the meeting banner's Dismiss, once it collapsed and was opened again",
                  {meeting_offered(), shows_and_stays("Meeting detected", "the banner shows"),
                   act("let it collapse and click it open",
                       [](shell::GtkShell&) -> Status {
                         auto small = x_window_settled(
                             "Meeting detected", [](const ScreenBox& g) { return g.viewable && g.width == 220 && g.height == 36; },
                             "the banner to collapse after ten seconds");
                         if (!small) return fail(small.error());
                         if (auto clicked = click_at(small->x + small->width / 2, small->y + small->height / 2); !clicked) return clicked;
                         auto large = x_window_settled(
                             "Meeting detected", [](const ScreenBox& g) { return g.viewable && g.width == 340 && g.height == 60; },
                             "the banner to open again");
                         return large ? Status{} : fail(large.error());
                       }),
                   layout_of("meeting-banner"),
                   press_in("Meeting detected", "Dismiss"), goes_away("Meeting detected", "one click hides the banner"),
                   nothing_recorded()},
                  Expect::Nothing});
  {
    // The banner is saved in both themes, each shown afresh so that it has not collapsed yet.
    std::vector<Step> steps;
    for (const char* theme : {"light", "dark"}) std::ranges::move(banner_in_theme(theme), std::back_inserter(steps));
    steps.push_back(choose_theme("system"));
    for (auto& step : std::vector<Step>{meeting_offered(), shows_and_stays("Meeting detected", "the banner shows"),
                                        layout_of("meeting-banner"), press_in("Meeting detected", "Record"),
                                        goes_away("Meeting detected", "the banner hides"), record_and_stop()}) {
      steps.push_back(std::move(step));
    }
    list.push_back({"the meeting banner's Record", std::move(steps), Expect::SoundOnly});
  }
  {
    auto bar = std::make_shared<BarWatch>();
    list.push_back(
        {"the controls bar: Pause and Resume under the pointer, ten hovers, Notes, a drag, then Stop",
         {start_screen_recording(),
          act("the bar shows",
              [bar](shell::GtkShell&) -> Status {
                auto shown = x_window_settled(kBarTitle, bar_collapsed, "the bar");
                if (!shown) return fail(shown.error());
                bar->before = *shown;
                bar->work = XWindows().work_area();
                return {};
              }),
          in("record-controls", "where its buttons are", kBarLayout),
          act_on("point at Pause, let the bar widen and click",
                 [bar](shell::GtkShell&, const Json& layout) -> Status {
                   if (!layout.contains("at") || !layout["at"].contains("Pause")) return fail("no Pause: " + layout.dump());
                   bar->pause_at = {bar->before.x + int(layout["at"]["Pause"]["x"].get<double>()),
                                    bar->before.y + int(layout["at"]["Pause"]["y"].get<double>())};
                   if (auto moved = xdotool({"mousemove", std::to_string(bar->pause_at.first),
                                             std::to_string(bar->pause_at.second)});
                       !moved)
                     return moved;
                   auto wide = x_window_settled(kBarTitle, bar_expanded, "the bar to widen under the pointer");
                   if (!wide) return fail(wide.error());
                   bar->expanded = *wide;
                   return click_at(bar->pause_at.first, bar->pause_at.second);
                 }),
          in("record-controls", "the widened bar once paused",
             std::string(R"(await until('Resume on the bar',
                           () => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Resume'));
             )") + kBarLayout),
          act_on("click Resume where Pause was",
                 [bar](shell::GtkShell&, const Json& layout) -> Status {
                   bar->paused_layout = layout;
                   return click_at(bar->pause_at.first, bar->pause_at.second);
                 }),
          // The pointer leaves only once the bar has taken the click, so the leave cannot race it.
          in("record-controls", "Pause back on the bar",
             R"(await until('Pause on the bar',
                           () => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Pause'));
                return true;)"),
          act("leave the bar",
              [](shell::GtkShell&) -> Status {
                if (auto away = xdotool({"mousemove", "20", "20"}); !away) return away;
                auto narrow = x_window_settled(kBarTitle, bar_collapsed, "the bar to narrow once left");
                return narrow ? Status{} : fail(narrow.error());
              }),
          in("record-controls", "the recording runs again", kBarLayout),
          act_on("hover in and out ten times",
                 [bar](shell::GtkShell&, const Json& layout) -> Status {
                   if (layout.value("paused", true)) return fail("Resume where Pause was left it paused: " + layout.dump());
                   for (int i = 0; i < 10; ++i) {
                     auto now = x_window_when(kBarTitle, bar_collapsed, "the bar");
                     if (!now) return fail(now.error());
                     if (auto in = xdotool({"mousemove", std::to_string(now->x + now->width / 2),
                                            std::to_string(now->y + now->height / 2)});
                         !in)
                       return in;
                     if (auto wide = x_window_when(kBarTitle, bar_expanded, "the bar to widen, hover " + std::to_string(i + 1));
                         !wide)
                       return fail(wide.error());
                     if (auto out = xdotool({"mousemove", "20", "20"}); !out) return out;
                     if (auto narrow = x_window_when(kBarTitle, bar_collapsed, "the bar to narrow, hover " + std::to_string(i + 1));
                         !narrow)
                       return fail(narrow.error());
                   }
                   auto settled = x_window_settled(kBarTitle, bar_collapsed, "the bar after hovering");
                   if (!settled) return fail(settled.error());
                   bar->after = *settled;
                   return {};
                 }),
          act("point at the bar", [](shell::GtkShell&) { return widen_bar(); }),
          layout_of("record-controls"),
          press_in(kBarTitle, "Notes"),
          shows_and_stays("quorvane-notes", "the note pad shows"),
          layout_of("notepad"),
          act_on("type a note and press Enter",
                 [](shell::GtkShell&, const Json& layout) -> Status {
                   auto at = on_screen("quorvane-notes", layout, "input");
                   if (!at) return fail(at.error());
                   if (auto clicked = click_at(at->first, at->second); !clicked) return clicked;
                   if (auto typed = xdotool({"type", "--delay", "20", "noted from the bar"}); !typed) return typed;
                   return xdotool({"key", "Return"});
                 }),
          in("notepad", "the note is stamped", R"(
            await until('the note in the list', () => document.body.innerText.includes('noted from the bar'));
            return true;)"),
          in("main", "the item is to carry the note", "window.__qoNoteDue = 'noted from the bar'; return true;"),
          act("drag the bar by its clock past the bottom edge",
              [bar](shell::GtkShell&) -> Status {
                // The pointer is left on the bar by the note pad's steps: a move within the bar
                // would enter nothing, so it leaves first and the bar narrows.
                if (auto away = xdotool({"mousemove", "20", "20"}); !away) return away;
                if (auto narrow = x_window_settled(kBarTitle, bar_collapsed, "the bar to narrow once the pointer left");
                    !narrow)
                  return fail(narrow.error());
                if (auto wide = widen_bar(); !wide) return wide;
                auto now = x_window_when(kBarTitle, bar_expanded, "the bar");
                if (!now) return fail(now.error());
                const int x = now->x + now->width - 150, y = now->y + now->height / 2;
                if (auto dragged = drag(x, y, x - 300, y + 300); !dragged) return dragged;
                if (auto away = xdotool({"mousemove", "20", "20"}); !away) return away;
                auto moved = x_window_settled(kBarTitle, bar_collapsed, "the bar to narrow after the drag");
                if (!moved) return fail(moved.error());
                bar->dragged = *moved;
                return {};
              }),
          in("record-controls", "where Stop is", kBarLayout),
          press_in(kBarTitle, "Stop", 1400ms),
          item_lands()},
         Expect::Screen,
         [bar](const Json& landed) {
           EXPECT_NE(landed.value("notes", Json()).dump().find("noted from the bar"), std::string::npos)
               << "the note typed in the bar's note pad is not the item's: " << landed.dump();
           EXPECT_EQ(bar->dragged.x + bar->dragged.width, bar->before.x + bar->before.width - 300)
               << "the bar follows the drag: " << bar->dragged.text() << " from " << bar->before.text();
           EXPECT_EQ(bar->dragged.y + bar->dragged.height, kScreenHeight)
               << "dragged past the screen's bottom, the bar is kept on it: " << bar->dragged.text();
           EXPECT_EQ(bar->after, bar->before) << "after pause, resume and ten hovers the bar is at " << bar->after.text()
                                              << ", not where it was: " << bar->before.text();
           EXPECT_EQ(bar->expanded.x + bar->expanded.width, bar->before.x + bar->before.width)
               << "the widened bar keeps its right edge: " << bar->expanded.text() << " from " << bar->before.text();
           if (bar->work) {
             for (const auto& g : {bar->before, bar->expanded, bar->after}) {
               EXPECT_TRUE(g.x >= bar->work->x && g.y >= bar->work->y && g.x + g.width <= bar->work->x + bar->work->width &&
                           g.y + g.height <= bar->work->y + bar->work->height)
                   << "the bar " << g.text() << " leaves the work area " << bar->work->text();
             }
           }
           const Json& paused = bar->paused_layout;
           EXPECT_TRUE(paused.value("paused", false)) << "a click on Pause did not pause: " << paused.dump();
           ASSERT_TRUE(paused.contains("at")) << paused.dump();
           const double x = bar->pause_at.first - bar->expanded.x;
           const Json resume = paused["at"].value("Resume", Json());
           EXPECT_TRUE(resume.is_object() && resume["left"].get<double>() <= x && x <= resume["right"].get<double>())
               << "Resume is not where Pause was (x " << x << "): " << paused.dump();
           for (const auto& [label, box] : paused["at"].items()) {
             EXPECT_LE(box["right"].get<double>(), paused["width"].get<double>()) << label << " is cut off: " << paused.dump();
             EXPECT_GE(box["left"].get<double>(), 0) << label << " is cut off: " << paused.dump();
           }
         }});
  }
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
    case Expect::Screen:
    case Expect::SecondScreen: {
      ASSERT_EQ(width * kScreenHeight, height * kScreenWidth) << "the screen's shape";
      auto whole = quorvane::testing::frame_at(file, 1.0, kScreenWidth, kScreenHeight);
      ASSERT_TRUE(whole) << whole.error();
      misses = quorvane::testing::pattern_misses(*whole, kScreenWidth,
                                                 expect == Expect::Screen ? PatternWindow::kQuarters : kSecondQuarters);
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
    case Expect::BrowserPage:
      // Below the tab strip and the address bar, the page fills the window.
      for (int y : {height / 2, height * 2 / 3, height * 7 / 8}) {
        for (int x : {width / 8, width / 2, width * 7 / 8}) {
          const Colour got = quorvane::testing::colour_at(*frame, width, x, y);
          if (!quorvane::testing::near(got, kBrowserPage)) misses.push_back(quorvane::testing::describe(x, y, got));
        }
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

// The last second of the recording: the place shows something else than the pattern there
// (what was put over it), and the rest of the pattern is still seen.
void check_last_frame(const std::string& entry, const Json& result, std::pair<int, int> at) {
  SCOPED_TRACE(entry);
  const Json item = result.value("item", Json());
  if (!item.is_object()) return;  // the item's own check has said so
  const fs::path file = fs::path(result["root"].get<std::string>()) / item["relPath"].get<std::string>();
  const double seconds = std::max(0.0, item.value("durationMs", 0) / 1000.0 - 0.6);
  auto whole = quorvane::testing::frame_at(file, seconds, kScreenWidth, kScreenHeight);
  ASSERT_TRUE(whole) << whole.error();
  const auto probes = PatternWindow::probes();
  const Colour got = quorvane::testing::colour_at(*whole, kScreenWidth, at.first, at.second);
  for (const auto& [place, colour] : probes) {
    const bool covered = std::abs(place.first - at.first) < 200 && std::abs(place.second - at.second) < 150;
    if (covered) {
      EXPECT_FALSE(quorvane::testing::near(got, colour))
          << "at " << seconds << " s the recording shows the pattern where it was covered: "
          << quorvane::testing::describe(at.first, at.second, got);
    } else {
      const Colour seen = quorvane::testing::colour_at(*whole, kScreenWidth, place.first, place.second);
      EXPECT_TRUE(quorvane::testing::near(seen, colour)) << quorvane::testing::describe(place.first, place.second, seen);
    }
  }
}

// What a failed or finished case may have left open: a recording, the camera bubble.
constexpr const char* kTidyUp =
    "await call('capture_cancel').catch(() => undefined); await call('hide_camera_bubble').catch(() => undefined); "
    "return true;";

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
      if (c.last_frame_dark_at) check_last_frame(c.entry, last_, c.last_frame_dark_at());
      if (c.also) {
        SCOPED_TRACE(c.entry);
        c.also(last_);
      }
      if (c.tidy) c.tidy();
      ++case_;
      step_ = 0;
      tidy_then_next();
      return;
    }
    const Step& step = c.steps[step_];
    // On the unbuffered stream, so a log cut short still says where the suite was.
    std::cerr << "[entry] " << c.entry << " / " << step.what << (step.window.empty() ? "" : " (in \"" + step.window + "\")") << "\n";
    if (step.act) {
      std::thread([this, &step, last = last_] {
        auto done = step.act(app_, last);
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
    // A script whose answer never comes fails its case instead of holding up the suite; its late
    // answer, should it come, is not taken for a later step's.
    const std::uint64_t token = ++scripts_;
    app_.post_main_after(std::chrono::duration_cast<std::chrono::milliseconds>(quorvane::testing::scaled(kStepLimit)),
                         [this, token] {
                           if (token == scripts_) fail_case("no answer from the page within the step's time");
                         });
    app_.run_script(step.window, quorvane::testing::page_prelude() + kept_by_the_page(step.script, token),
                    [this, &step, tries, token](Result<std::string> result) {
                      if (token != scripts_) return;
                      // WebKit drops a pending reply when the page's state is reset under it.
                      const bool dropped = !result && result.error().find("Unsupported result type") != std::string::npos;
                      // A window still shown: its page is asked what became of the script.
                      if (dropped && app_.is_visible(step.window).value_or(true)) {
                        std::cerr << "[entry] the reply of \"" << step.what << "\" was dropped; asking the page\n";
                        return ask(step, tries, token, 0ms);
                      }
                      ++scripts_;
                      // A window still loading, or reloaded under the script: try again shortly.
                      const bool gone = !result && (result.error().find("no longer reachable") != std::string::npos ||
                                               result.error().find("window not found") != std::string::npos);
                      if (gone && tries < 100) {
                        app_.post_main_after(200ms, [this, &step, tries] { run_script(step, tries + 1); });
                        return;
                      }
                      // A step whose last press hid its own window (a Start in the popover) has
                      // done its part, and the case's check of the recording tells what followed.
                      if (dropped) {
                        std::cout << cases_[case_].entry << ": the reply of \"" << step.what
                                  << "\" was dropped with its hidden window\n";
                        result = std::string("true");
                      }
                      take_answer(result);
                    });
    ask(step, tries, token, std::chrono::duration_cast<std::chrono::milliseconds>(quorvane::testing::scaled(15s)));
  }

  void take_answer(const Result<std::string>& result) {
    if (!result) return fail_case(result.error());
    last_ = Json::parse(*result, nullptr, false);
    ++step_;
    next();
  }

  // The step's script, noting in its page while it runs and what it answered, so that a script
  // the page lost (a load that replaced the document it ran in) or whose answer WebKit never
  // delivered can be told apart from one still waiting.
  static std::string kept_by_the_page(const std::string& script, std::uint64_t token) {
    const std::string t = std::to_string(token);
    return "const qoToken = " + t + R"(;
      (window.__qoRunning ??= new Set()).add(qoToken);
      try {
        const answer = await (async () => {
)" + script + R"(
        })();
        (window.__qoDone ??= {})[qoToken] = { answer: answer ?? null };
        return answer;
      } catch (e) {
        (window.__qoDone ??= {})[qoToken] = { failed: String(e?.message ?? e) };
        throw e;
      } finally {
        window.__qoRunning.delete(qoToken);
      })";
  }

  // Now and then, while a script has not answered, asks its page about it: still running, it is
  // waited for; finished, its kept answer is taken; unknown to the page, it is sent again.
  void ask(const Step& step, int tries, std::uint64_t token, std::chrono::milliseconds after) {
    app_.post_main_after(after, [this, &step, tries, token] {
      if (token != scripts_) return;
      const std::string t = std::to_string(token);
      app_.run_script(step.window,
                      "return { running: !!window.__qoRunning?.has(" + t + "), done: window.__qoDone?.[" + t + "] ?? null };",
                      [this, &step, tries, token](Result<std::string> reply) {
                        if (token != scripts_) return;
                        const Json seen = reply ? Json::parse(*reply, nullptr, false) : Json();
                        if (!seen.is_object() || seen.value("running", false)) {
                          return ask(step, tries, token,
                                     std::chrono::duration_cast<std::chrono::milliseconds>(quorvane::testing::scaled(15s)));
                        }
                        ++scripts_;
                        const Json& done = seen["done"];
                        if (done.is_object() && done.contains("answer")) {
                          std::cerr << "[entry] the answer of \"" << step.what << "\" was lost on its way; taken from the page\n";
                          return take_answer(done["answer"].dump());
                        }
                        if (done.is_object()) return take_answer(fail(done.value("failed", std::string("the script failed"))));
                        if (tries >= 100) return fail_case("the page lost the script each time it was sent");
                        std::cerr << "[entry] the page in \"" << step.window << "\" lost \"" << step.what
                                  << "\" (a load replaced it); sending it again\n";
                        run_script(step, tries + 1);
                      });
    });
  }

  void fail_case(const std::string& why) {
    ADD_FAILURE() << cases_[case_].entry << " failed at \"" << cases_[case_].steps[step_].what << "\": " << why;
    step_ = cases_[case_].steps.size();
    last_ = Json{{"failed", why}};
    if (cases_[case_].tidy) cases_[case_].tidy();
    // The check of a failed case would only repeat it.
    ++case_;
    step_ = 0;
    tidy_then_next();
  }

  // Whatever a failed case left open does not take the next one down with it; a tidy-up that
  // never answers does not hold up the next case either.
  void tidy_then_next() {
    const std::uint64_t token = ++scripts_;
    app_.post_main_after(std::chrono::duration_cast<std::chrono::milliseconds>(quorvane::testing::scaled(60s)),
                         [this, token] {
                           if (token != scripts_) return;
                           ++scripts_;
                           std::cerr << "[entry] the tidy-up had no answer; going on\n";
                           next();
                         });
    app_.run_script("main", quorvane::testing::page_prelude() + kTidyUp, [this, token](Result<std::string>) {
      if (token != scripts_) return;
      ++scripts_;
      app_.post_main_after(1s, [this] { next(); });
    });
  }

  // Longer than any step's own waits (the item's import waits two minutes at most).
  static constexpr auto kStepLimit = std::chrono::minutes(5);

  shell::GtkShell& app_;
  std::vector<Case> cases_;
  std::size_t case_ = 0;
  std::size_t step_ = 0;
  std::uint64_t scripts_ = 0;  // the script being waited for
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

  // Two monitors side by side, each with its own pattern.
  ASSERT_TRUE(quorvane::testing::split_screen({{"QV-FIRST", 0, 0, kScreenWidth, kScreenHeight},
                                               {"QV-SECOND", kScreenWidth, 0, kScreenWidth, kScreenHeight}}))
      << "the X server refused the two monitors";
  PatternWindow pattern;
  PatternWindow second(kScreenWidth, kSecondQuarters, "Second pattern");
  // The shortcut's popover and the area selector open on the screen under the pointer: the first.
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(kScreenWidth / 2), std::to_string(kScreenHeight / 2)}));
  std::unique_ptr<Driver> driver;
  RunHooks hooks;
  // The GTK code this test links, not the module: one copy of it in the process.
  hooks.windowed = []() -> Result<const WindowedPlatform*> { return &linked_windowed_platform(); };
  hooks.on_ready = [&](shell::Shell& app) {
    auto* gtk = dynamic_cast<shell::GtkShell*>(&app);
    ASSERT_NE(gtk, nullptr);
    driver = std::make_unique<Driver>(*gtk, cases({&pattern, &second}));
    driver->start();
  };
  char name[] = "quorvane";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(run_app(1, argv, hooks), 0);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->cases_done(), cases({&pattern, &second}).size());
  if (!ChromiumWindow::installed()) {
    GTEST_SKIP() << "every other entry point ran; the DevTools case did not: " << ChromiumWindow::kProgram << " is absent";
  }
}

}  // namespace
