// Every overlay on the headless shell: fake monitors and displays, a virtual clock, and the
// window records read back for where each window went and what it was given.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <tuple>

#include "overlays/overlays.hpp"
#include "runtime/clock.hpp"
#include "shell/headless_shell.hpp"
#include "support/log_capture.hpp"

using namespace quorvane;
using namespace quorvane::overlays;
using shell::Monitor;
using shell::NativeSetting;

namespace quorvane::overlays {
// Readable failures.
inline void PrintTo(const Rect& r, std::ostream* out) { *out << "(" << r.x << "," << r.y << " " << r.width << "x" << r.height << ")"; }
// Inline, with the same text as in the geometry tests: if both files are linked into one program
// the two definitions must stay identical.
inline void PrintTo(const Point& p, std::ostream* out) { *out << "(" << p.x << "," << p.y << ")"; }
}  // namespace quorvane::overlays

namespace {

// The headless shell, with a hook that runs before a window is built (to land a request
// between a placement's checks and its window).
class HookedShell : public shell::HeadlessShell {
 public:
  // Empty by default, so tests that leave it unset get the plain headless shell.
  std::function<void(const std::string& label)> before_build;
  Status create_window(const shell::WindowConfig& config) override {
    // Runs on the caller's stack before the window exists, so a hide made from the hook finds
    // nothing to close; the placement itself has to notice it afterwards.
    if (before_build) before_build(config.label);
    return HeadlessShell::create_window(config);
  }
};

// Two displays side by side; the first has a 25-point panel at the top.
const Monitor kFirst{0, 0, 1440, 900, 0, 25, 1440, 875, 1.0};
// Starts at x 1440, exactly where the first one ends, and has no panel: its work area is the whole
// monitor.
const Monitor kSecond{1440, 0, 1920, 1080, 1440, 0, 1920, 1080, 1.0};

// The callbacks given to Overlays read the fixture's fields at the time of the call, so a test
// changes the world by assigning to displays, windows, recording or composited, even after SetUp.
// The system's monitors are separate: a test that changes a screen has to update both displays and
// app.set_monitors.
class OverlaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.set_monitors({kFirst, kSecond});
    OverlayOptions options;
    options.displays.displays = [this] { return Result<std::vector<capture::Display>>(displays); };
    // An unknown id is a successful result holding nothing, not an error, so the "not found"
    // messages the tests expect are made by Overlays.
    options.displays.window = [this](std::uint32_t id) -> Result<std::optional<capture::RawWindow>> {
      for (const auto& w : windows) {
        if (w.id == id) return std::optional(w);
      }
      return std::optional<capture::RawWindow>();
    };
    options.recording_active = [this] { return recording; };
    options.see_through = [this] { return composited; };
    // Notes each display asked for, so a test can tell that a still was taken, of what, and how
    // often.
    options.screen_still = [this](const capture::Display& d) -> std::optional<std::string> {
      stills_asked.push_back(d);
      return std::string("data:image/jpeg;base64,STILL");
    };
    overlays = std::make_shared<Overlays>(app, runtime, std::move(options));
  }
  void TearDown() override {
    // Stopped first, while the runtime it was built on is still running.
    overlays->stop();
    runtime.shutdown();
  }

  // A missing window records a failure and yields a default one, so the caller goes on to its own
  // expectations instead of reading an empty optional.
  shell::HeadlessWindow window(const std::string& label) {
    auto w = app.window(label);
    EXPECT_TRUE(w) << label;
    return w.value_or(shell::HeadlessWindow{});
  }
  Rect rect_of(const std::string& label) {
    auto w = window(label);
    return {w.position.x, w.position.y, double(w.size.width), double(w.size.height)};
  }
  // Builds a window straight in the shell, without Overlays, to serve as an anchor at a known
  // place. It does not take the focus, and the ASSERT leaves only this helper, not the test.
  void make_window(const std::string& label, Rect at, bool visible = true) {
    shell::WindowConfig config;
    config.label = label;
    config.width = int(at.width);
    config.height = int(at.height);
    config.position = shell::LogicalPoint{at.x, at.y};
    config.visible = visible;
    config.focus_on_show = false;
    ASSERT_TRUE(app.create_window(config));
  }
  // The order matters: background tasks may queue work for the main thread, so they finish first
  // and the queue is run after. The other way round, that work would still be waiting when the
  // test looks.
  void settle() {
    runtime.wait_idle();
    app.run_pending();
  }
  // No real time passes; whatever falls due on the virtual clock has run by the time this returns.
  void advance(Clock::duration by) {
    clock.advance(by);
    settle();
  }
  // The events delivered to one window, by name.
  std::vector<std::string> events_to(const std::string& label) {
    // Everything delivered since the test began, in order, so later expectations include the
    // earlier events. A null payload is left out: an event reads "bubble:shown" without one and
    // "popover:shown" likewise, but a mode change reads frame:mode "selecting".
    std::vector<std::string> names;
    for (const auto& e : app.delivered_events()) {
      if (e.label == label) names.push_back(e.name + (e.payload_json == "null" ? "" : " " + e.payload_json));
    }
    return names;
  }
  bool has_setting(const std::string& label, NativeSetting setting) {
    auto settings = window(label).native_settings;
    return std::find(settings.begin(), settings.end(), setting) != settings.end();
  }

  // Declaration order is part of the fixture: the runtime refers to the clock and Overlays to both
  // app and runtime. Members are destroyed in reverse, so the fixture lets go of overlays before
  // the things it uses.
  VirtualClock clock;
  TaskRuntime runtime{clock, 2};
  HookedShell app;
  // The same two screens as kFirst and kSecond, under the ids 1 and 2 that the tests pass in.
  std::vector<capture::Display> displays{{1, 0, 0, 1440, 900, true}, {2, 1440, 0, 1920, 1080, false}};
  std::vector<capture::RawWindow> windows;
  bool recording = false;
  bool composited = true;
  std::vector<capture::Display> stills_asked;
  std::shared_ptr<Overlays> overlays;
};

// --- controls bar ----------------------------------------------------------------------------

TEST_F(OverlaysTest, BarOpensAtItsHomeOrBelowTheBubble) {
  ASSERT_TRUE(overlays->show_record_controls(1u));
  // The right edge is 24 in from the monitor's, 1440 - 24 - 190 = 1226, and the bottom likewise,
  // 900 - 24 - 54 = 822. No settle is needed: show has placed the window when it returns.
  EXPECT_EQ(rect_of("record-controls"), (Rect{1226, 822, 190, 54}));
  auto bar = window("record-controls");
  EXPECT_TRUE(bar.visible);
  EXPECT_FALSE(bar.focused) << "the bar never takes the focus";
  EXPECT_EQ(bar.config.route, "record-controls");
  EXPECT_EQ(bar.config.kind, shell::WindowKind::Utility);
  EXPECT_TRUE(has_setting("record-controls", NativeSetting::OverlayLevel));
  EXPECT_TRUE(has_setting("record-controls", NativeSetting::AllWorkspaces));
  EXPECT_TRUE(has_setting("record-controls", NativeSetting::ExcludeFromCapture));

  // Hidden first, because a bar that is visible on the requested display is left where it is.
  ASSERT_TRUE(app.hide("record-controls"));
  make_window("camera-bubble", {600, 300, 140, 140});
  ASSERT_TRUE(overlays->show_record_controls(1u));
  // Centred under the bubble, 600 + 70 - 95 = 575, and 12 below its bottom edge at 440.
  EXPECT_EQ(rect_of("record-controls"), (Rect{575, 452, 190, 54})) << "a hidden bar is moved below the bubble";
}

TEST_F(OverlaysTest, AVisibleBarOnTheDisplayStaysWhereTheUserPutIt) {
  ASSERT_TRUE(overlays->show_record_controls(1u));
  // Stands for the user's drag: the window moves without Overlays being asked.
  ASSERT_TRUE(app.set_position("record-controls", {300, 300}));
  ASSERT_TRUE(overlays->show_record_controls(1u));
  EXPECT_EQ(rect_of("record-controls"), (Rect{300, 300, 190, 54}));
  ASSERT_TRUE(overlays->show_record_controls(2u));
  // 214 is the bar's width and margin, 190 + 24, and 78 is its height and margin, 54 + 24.
  EXPECT_EQ(rect_of("record-controls"), (Rect{1440 + 1920 - 214, 1080 - 78, 190, 54})) << "another display: moved";
}

// The bar's display made smaller (a monitor resized or replaced while recording): the shown bar
// is placed again inside what is left of it, not left straddling its old bottom edge.
TEST_F(OverlaysTest, AShownBarFollowsItsDisplayWhenTheDisplayChanges) {
  overlays->start_hover_tracker();
  ASSERT_TRUE(overlays->show_record_controls(2u));
  advance(std::chrono::milliseconds(600));
  const Rect before = rect_of("record-controls");
  // Makes sure the test means something: the bar sits at y 1002 to 1056, so a display cut to 720
  // really leaves it outside.
  EXPECT_GT(before.y + before.height, 720.0);
  // The display keeps its id 2 and only its size changes, and the shell's monitor is changed along
  // with it, as the two lists describe one screen.
  displays[1] = {2, 1440, 0, 1280, 720, false};
  app.set_monitors({kFirst, Monitor{1440, 0, 1280, 720, 1440, 0, 1280, 720, 1.0}});
  // Nobody calls show again; the running tracker has to find the change by itself. The checks
  // below ask only that the bar be inside, not for an exact spot.
  for (int tick = 0; tick < 6; ++tick) advance(std::chrono::milliseconds(100));
  const Rect after = rect_of("record-controls");
  EXPECT_GE(after.x, 1440.0);
  EXPECT_LE(after.x + after.width, 1440.0 + 1280.0);
  EXPECT_LE(after.y + after.height, 720.0) << "the bar still reaches below its display";
}

// The switch works by being present in the environment: even "0" leaves the capture exclusion off.
TEST_F(OverlaysTest, CapturableSwitchKeepsOverlaysInTheCaptureWhateverItsValue) {
  ::setenv("QUORVANE_OVERLAY_CAPTURABLE", "0", 1);
  ASSERT_TRUE(overlays->show_record_controls(std::nullopt));
  ::unsetenv("QUORVANE_OVERLAY_CAPTURABLE");
  EXPECT_FALSE(has_setting("record-controls", NativeSetting::ExcludeFromCapture));
}

TEST_F(OverlaysTest, ExpandKeepsTheRightEdgeAndCollapseReturnsUnlessMoved) {
  ASSERT_TRUE(overlays->show_record_controls(1u));
  ASSERT_TRUE(app.set_position("record-controls", {1000, 800}));
  // The expansion is queued, so each change is followed by a settle before the rectangle is read.
  // The right edge stays at 1000 + 190 = 1190, which puts the left one at 1190 - 420 = 770.
  overlays->set_controls_expanded(true);
  settle();
  EXPECT_EQ(rect_of("record-controls"), (Rect{770, 800, 420, 54}));
  overlays->set_controls_expanded(false);
  settle();
  EXPECT_EQ(rect_of("record-controls"), (Rect{1000, 800, 190, 54})) << "back where it was";

  overlays->set_controls_expanded(true);
  settle();
  // The wide bar's right edge is now 720 + 420 = 1140. The remembered place no longer fits, so
  // collapsing works from that edge: 1140 - 190 = 950.
  ASSERT_TRUE(app.set_position("record-controls", {720, 800}));  // dragged 50 to the left
  overlays->set_controls_expanded(false);
  settle();
  EXPECT_EQ(rect_of("record-controls"), (Rect{950, 800, 190, 54})) << "the dragged right edge stays";
  overlays->set_controls_expanded(false);
  settle();
  EXPECT_EQ(rect_of("record-controls"), (Rect{950, 800, 190, 54})) << "a second collapse finds nothing remembered";

  ASSERT_TRUE(app.set_position("record-controls", {5, 400}));
  overlays->set_controls_expanded(true);
  settle();
  // The right edge at 195 would put the left one at 195 - 420 = -225, so keeping the bar on the
  // monitor wins over keeping the edge.
  EXPECT_EQ(rect_of("record-controls"), (Rect{0, 400, 420, 54})) << "pushed right to stay on the monitor";
}

// Expanding must not create the bar as a side effect.
TEST_F(OverlaysTest, ExpandBeforeTheBarExistsDoesNothing) {
  overlays->set_controls_expanded(true);
  settle();
  EXPECT_FALSE(app.has_window("record-controls"));
}

TEST_F(OverlaysTest, ResizeGuardUndoesSizesTheSystemImposes) {
  quorvane::testing::LogCapture log;
  ASSERT_TRUE(overlays->show_record_controls(1u));
  // 420 x 54 is one of the bar's own sizes, so the guard lets it stand although nobody asked for
  // an expansion.
  app.fire_window_event("record-controls", {shell::WindowEvent::Kind::Resized, 420, 54});
  EXPECT_EQ(window("record-controls").size, (shell::WindowSize{420, 54}));
  // 300 is neither of the two widths, so the bar goes back to 190 x 54, its narrow size, although
  // it was 420 wide a moment ago.
  app.fire_window_event("record-controls", {shell::WindowEvent::Kind::Resized, 300, 54});
  EXPECT_EQ(window("record-controls").size, (shell::WindowSize{190, 54}));
  auto lines = log.texts();
  // Exactly one line: undoing the resize must not set the guard off again.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[quorvane] control bar resized to 300x54pt by the system, restoring"),
            1);
  // The handler answers a close by hiding, so the window stays in place for the next show.
  app.fire_window_event("record-controls", {shell::WindowEvent::Kind::CloseRequested});
  EXPECT_TRUE(app.has_window("record-controls")) << "closing the bar is refused";
  EXPECT_FALSE(window("record-controls").visible);
}

TEST_F(OverlaysTest, AHideQueuedBeforeANewShowDoesNotHideTheBar) {
  ASSERT_TRUE(overlays->show_record_controls(1u));
  overlays->hide_record_controls();  // queued for the main thread
  ASSERT_TRUE(overlays->show_record_controls(1u));
  // Only now does the queued hide run. It has to see that a show came after it and do nothing;
  // otherwise the bar would vanish just after it was asked for.
  settle();
  EXPECT_TRUE(window("record-controls").visible);
  overlays->hide_record_controls();
  settle();
  EXPECT_FALSE(window("record-controls").visible);
  EXPECT_TRUE(app.has_window("record-controls")) << "hidden, not closed";
}

TEST_F(OverlaysTest, HoverTrackerReportsEnteringAndLeavingOnce) {
  overlays->start_hover_tracker();
  ASSERT_TRUE(overlays->show_record_controls(1u));
  // Inside the bar at its home, which spans 1226 to 1416 across and 822 to 876 down.
  app.set_pointer(shell::LogicalPoint{1300, 840});
  advance(std::chrono::milliseconds(100));
  // A second look with the pointer still inside, which must add no event.
  advance(std::chrono::milliseconds(100));
  app.set_pointer(shell::LogicalPoint{10, 10});
  advance(std::chrono::milliseconds(100));
  app.set_pointer(shell::LogicalPoint{1300, 840});
  advance(std::chrono::milliseconds(100));
  // Hiding the bar under the pointer sends no leave, but the tracker forgets that the pointer was
  // inside. That is why the list below ends with two enters in a row.
  ASSERT_TRUE(app.hide("record-controls"));
  advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(app.show("record-controls"));
  advance(std::chrono::milliseconds(100));
  EXPECT_EQ(events_to("record-controls"),
            (std::vector<std::string>{R"(controls:hover {"inside":true})", R"(controls:hover {"inside":false})",
                                      R"(controls:hover {"inside":true})", R"(controls:hover {"inside":true})"}));
}

// The page may hold an enter without its leave: while the bar is wide and the pointer away, each
// look says so again; narrow, the bar hears of a leave once.
TEST_F(OverlaysTest, HoverTrackerRepeatsALeaveWhileTheBarIsWide) {
  overlays->start_hover_tracker();
  ASSERT_TRUE(overlays->show_record_controls(1u));
  app.set_pointer(shell::LogicalPoint{10, 10});
  // Widened with the pointer already outside, so each leave counted below comes from a look and
  // not from a movement.
  overlays->set_controls_expanded(true);
  settle();
  ASSERT_EQ(window("record-controls").size.width, 420);
  for (int look = 0; look < 3; ++look) advance(std::chrono::milliseconds(100));
  EXPECT_EQ(events_to("record-controls"),
            (std::vector<std::string>(3, R"(controls:hover {"inside":false})")));
  overlays->set_controls_expanded(false);
  settle();
  ASSERT_EQ(window("record-controls").size.width, 190);
  for (int look = 0; look < 3; ++look) advance(std::chrono::milliseconds(100));
  // The events add up over the test, so 3 means that the three looks at the narrow bar sent
  // nothing.
  EXPECT_EQ(events_to("record-controls").size(), 3u) << "nothing more once narrow";
}

TEST_F(OverlaysTest, PlacementProbeLogsPassOrFail) {
  quorvane::testing::LogCapture log;
  ASSERT_TRUE(overlays->show_record_controls(1u));
  // Moved before the probe that show started has fired: that probe still wants 1226 and reads
  // 1228, beyond the tolerance of 1 point.
  ASSERT_TRUE(app.set_position("record-controls", {1228, 822}));  // 2 points off
  advance(std::chrono::milliseconds(300));
  // A second probe on the unmoved window, asking for 1227: 1 point off is within the tolerance, so
  // this one passes.
  overlays->start_placement_probe("record-controls", {1227, 822, 190, 54});
  advance(std::chrono::milliseconds(300));
  auto lines = log.texts();
  std::vector<std::string> probes;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(probes),
               [](const std::string& l) { return l.starts_with("[quorvane] probe record-controls"); });
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_TRUE(probes[0].starts_with("[quorvane] probe record-controls: want=(1226,822 190x54) got=(1228,822 190x54)"));
  EXPECT_TRUE(probes[0].ends_with("FAIL")) << probes[0];
  EXPECT_TRUE(probes[1].ends_with("PASS")) << probes[1];

  // Exactly where it was sent, but 60 points past the first monitor's right edge: a rule that
  // asks for a place off the screen fails the probe too.
  ASSERT_TRUE(app.set_position("record-controls", {1310, 822}));
  overlays->start_placement_probe("record-controls", {1310, 822, 190, 54});
  advance(std::chrono::milliseconds(300));
  lines = log.texts();
  // Guards the calls to lines.back() below, which are undefined on an empty vector.
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("[quorvane] probe record-controls: want=(1310,822 190x54) got=(1310,822 190x54)"))
      << lines.back();
  EXPECT_TRUE(lines.back().ends_with("mon=(0,0 1440x900) scale=1 FAIL")) << lines.back();
}

// --- countdown and note pad --------------------------------------------------------------------

TEST_F(OverlaysTest, CountdownCoversTheTargetsMonitorOnce) {
  // The centre is at 1300 + 200 = 1500, past the border at 1440, although the window's left edge
  // is on the first display.
  windows.push_back({7, "Editor", "Code", "code", std::nullopt, 1300, 100, 400, 300});  // centre on display 2
  ASSERT_TRUE(overlays->show_countdown(std::nullopt, 7u));
  // Asked twice for the same target to show that the second request takes over the existing
  // window.
  ASSERT_TRUE(overlays->show_countdown(std::nullopt, 7u));
  auto countdown = window("countdown");
  EXPECT_EQ(rect_of("countdown"), (Rect{1440, 0, 1920, 1080}));
  EXPECT_EQ(countdown.config.route, "countdown/3");
  EXPECT_FALSE(countdown.config.focusable);
  EXPECT_FALSE(countdown.focused);
  EXPECT_FALSE(countdown.ignore_cursor_events) << "its buttons take clicks";

  ASSERT_TRUE(overlays->show_countdown(std::nullopt, std::nullopt));
  // The whole monitor, panel strip included: the countdown covers the screen, not the work area.
  EXPECT_EQ(rect_of("countdown"), (Rect{0, 0, 1440, 900})) << "neither id: the first display";
  auto gone = overlays->show_countdown(std::nullopt, 99u);
  // A window that is gone is an error, not a fallback to the first display; the fallback is for a
  // request that names neither id.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "window 99 not found — re-run list_windows");
  EXPECT_EQ(overlays->show_countdown(9u, std::nullopt).error(), "display 9 not found — re-run list_displays");
  overlays->hide_countdown();
  EXPECT_FALSE(window("countdown").visible) << "kept hidden for the next count";
  ASSERT_TRUE(overlays->show_countdown(2u, std::nullopt));
  EXPECT_EQ(rect_of("countdown"), (Rect{1440, 0, 1920, 1080})) << "the same window, moved";
  EXPECT_TRUE(window("countdown").visible);

  // Built warm at launch, the window is only placed and shown when a count starts.
  (void)app.close("countdown");
  // Comes after the old window was closed, so the hidden window found below is one this call
  // built.
  overlays->prebuild_countdown();
  EXPECT_FALSE(window("countdown").visible);
  EXPECT_EQ(window("countdown").config.route, "countdown/3");
  ASSERT_TRUE(overlays->show_countdown(1u, std::nullopt));
  EXPECT_EQ(rect_of("countdown"), (Rect{0, 0, 1440, 900}));
  EXPECT_TRUE(window("countdown").visible);
}

TEST_F(OverlaysTest, NotePadSeatsAboveBubbleOrBarElseTheCorner) {
  // One monitor without a panel, so the numbers are those of the geometry table.
  app.set_monitors({Monitor{0, 0, 1440, 900, 0, 0, 1440, 900, 1.0}});
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Point want;
  };
  const std::vector<Case> cases{
      {"above the visible bubble", [&] { make_window("camera-bubble", {600, 600, 140, 140}); }, {520, 228}},
      {"above the hidden bar", [&] { make_window("record-controls", {1226, 822, 190, 54}, false); }, {1140, 450}},
      {"no anchor", [] {}, {1112, 444}},
  };
  for (const auto& c : cases) {
    // Windows left from the case before would spoil this one: an old bubble would be taken as the
    // anchor, and an open note pad would make the toggle hide it. Closing one that does not exist
    // is ignored.
    for (const char* label : {"camera-bubble", "record-controls", "notepad"}) (void)app.close(label);
    c.arrange();
    // Opened inside the loop so that each case counts only its own lines.
    quorvane::testing::LogCapture log;
    overlays->toggle_notepad();
    auto pad = window("notepad");
    EXPECT_EQ((Point{pad.position.x, pad.position.y}), c.want) << c.what;
    EXPECT_TRUE(pad.visible && pad.focused) << c.what;
    auto lines = log.texts();
    const bool fallback = std::count(lines.begin(), lines.end(),
                                     "[quorvane] notepad seat: no bar/bubble anchor found — first-monitor fallback") == 1;
    // The fallback has to be logged in the case without an anchor and stay silent in the other
    // two.
    EXPECT_EQ(fallback, std::string(c.what) == "no anchor") << c.what;
  }
  // The pad is still open from the last case, so this toggle hides it and the next one shows it
  // again.
  overlays->toggle_notepad();
  EXPECT_FALSE(window("notepad").visible);
  overlays->toggle_notepad();
  EXPECT_TRUE(window("notepad").visible);
  EXPECT_EQ((Point{window("notepad").position.x, window("notepad").position.y}), (Point{1112, 444}));
}

// --- recording frame ----------------------------------------------------------------------------

TEST_F(OverlaysTest, FrameSurroundsAWindowAndPassesClicksThrough) {
  app.set_monitors({Monitor{0, 0, 1440, 900, 0, 0, 1440, 900, 1.0}, kSecond});
  windows.push_back({5, "Doc", "Editor", "editor", std::nullopt, 100, 50, 1280, 720});
  ASSERT_TRUE(overlays->show_record_frame(std::nullopt, 5u, "recording"));
  auto frame = window("record-frame");
  // The window's rectangle with 6 points added on each side: 100 - 6 = 94 and 1280 + 12 = 1292.
  EXPECT_EQ(rect_of("record-frame"), (Rect{94, 44, 1292, 732}));
  EXPECT_EQ(frame.config.route, "record-frame/recording");
  EXPECT_TRUE(frame.ignore_cursor_events);
  EXPECT_FALSE(frame.focused);
  EXPECT_TRUE(has_setting("record-frame", NativeSetting::ExcludeFromCapture));

  // Choosing a display to record, the frame previews it; once the display is recorded it goes,
  // as anything over the display would be recorded with it.
  ASSERT_TRUE(overlays->show_record_frame(2u, std::nullopt, "selecting"));
  EXPECT_EQ(rect_of("record-frame"), (Rect{1440, 0, 1920, 1080})) << "the same window, moved";
  EXPECT_EQ(events_to("record-frame").back(), R"(frame:mode "selecting")");
  for (const char* mode : {"recording", "paused"}) {
    // Brings the frame back at the start of each round, so that there is one for the mode under
    // test to remove.
    ASSERT_TRUE(overlays->show_record_frame(2u, std::nullopt, "selecting"));
    ASSERT_TRUE(overlays->show_record_frame(2u, std::nullopt, mode));
    EXPECT_FALSE(app.has_window("record-frame")) << mode;
  }

  auto gone = overlays->show_record_frame(std::nullopt, 77u, "recording");
  EXPECT_EQ(gone.error(), "window 77 not found — re-run list_windows");
  EXPECT_FALSE(app.has_window("record-frame")) << "a failed lookup closes the frame";
}

TEST_F(OverlaysTest, AnOvertakenOrHiddenFramePlacementLeavesNoFrame) {
  // Looked up once and used for both placements, so they differ only in the generation they carry.
  auto target = overlays->lookup_capture_target(std::nullopt, 1u);
  ASSERT_TRUE(target);
  const auto first = overlays->next_frame_generation();
  const auto second = overlays->next_frame_generation();
  // The first generation is already out of date when it is placed. Being overtaken counts as
  // success: the call returns no error and builds nothing.
  ASSERT_TRUE(overlays->place_record_frame(first, *target, "selecting"));
  EXPECT_FALSE(app.has_window("record-frame")) << "the newer request wins";

  // A hide that lands while the window is being built.
  app.before_build = [&](const std::string& label) {
    // Checks the label because the hook runs for every window the shell builds.
    if (label == "record-frame") overlays->hide_record_frame();
  };
  // This generation is current when the placement starts and is overtaken only by the hide in the
  // hook, so a check made before the build alone would leave the frame on screen.
  ASSERT_TRUE(overlays->place_record_frame(second, *target, "selecting"));
  EXPECT_FALSE(app.has_window("record-frame"));
}

TEST_F(OverlaysTest, WithoutACompositorTheCountdownIsACardAndNoFrameIsDrawn) {
  // Overlays asks see_through again as it goes, so a plain assignment switches the mode, here and
  // further down.
  composited = false;
  windows.push_back({5, "Doc", "Editor", "editor", std::nullopt, 100, 50, 640, 480});
  quorvane::testing::LogCapture log;
  ASSERT_TRUE(overlays->show_countdown(2u, std::nullopt));
  // A card of 440 x 320 in the middle of the display: 1440 + 740 = 2180 across and 380 down.
  EXPECT_EQ(rect_of("countdown"), (Rect{1440 + (1920 - 440) / 2, (1080 - 320) / 2, 440, 320}))
      << "centred on the display it counts down for";
  // Both requests succeed and draw nothing, so a caller need not know whether the desktop can show
  // a frame.
  for (const char* mode : {"selecting", "recording"}) {
    ASSERT_TRUE(overlays->show_record_frame(std::nullopt, 5u, mode));
    EXPECT_FALSE(app.has_window("record-frame")) << mode;
  }
  const auto lines = log.texts();
  // Three requests met the missing compositor by now, the countdown and two frames, and together
  // they log one line.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("[quorvane] overlays: no compositing manager"); }),
            1)
      << "said once";

  composited = true;
  ASSERT_TRUE(overlays->show_record_frame(std::nullopt, 5u, "recording"));
  EXPECT_TRUE(app.has_window("record-frame")) << "a compositing manager that starts later is used";
}

// --- confirm -------------------------------------------------------------------------------------

TEST_F(OverlaysTest, ConfirmCentresOnTheBarsMonitorWithItsActionEncoded) {
  // Lies on the second monitor, which is what the dialog follows; its exact place there does not
  // matter.
  make_window("record-controls", {2000, 900, 190, 54});
  ASSERT_TRUE(overlays->show_record_confirm("discard"));
  // The later action replaces the earlier one, so a dialog opened for "discard" must not keep that
  // route.
  ASSERT_TRUE(overlays->show_record_confirm("restart"));
  auto confirm = window("record-confirm");
  EXPECT_EQ(rect_of("record-confirm"), (Rect{2240, 470, 320, 140}));
  EXPECT_EQ(confirm.config.route, "record-confirm/restart");
  EXPECT_TRUE(confirm.focused);
  EXPECT_TRUE(has_setting("record-confirm", NativeSetting::OverlayLevel));

  (void)app.close("record-controls");
  // Unencoded, the slash would split the route, and the question mark and hash would end its path.
  ASSERT_TRUE(overlays->show_record_confirm("x/y#z?q=1"));
  EXPECT_EQ(window("record-confirm").config.route, "record-confirm/x%2Fy%23z%3Fq%3D1")
      << "the action stays one route segment";
  // Centred on the full monitor, (900 - 140) / 2 = 380; centring in the work area would come out
  // lower because of the panel.
  EXPECT_EQ(rect_of("record-confirm"), (Rect{560, 380, 320, 140})) << "no bar: the main display";
  overlays->hide_record_confirm();
  EXPECT_FALSE(app.has_window("record-confirm"));
}

// --- camera bubble --------------------------------------------------------------------------------

TEST_F(OverlaysTest, BubbleOpensAboveTheBarsHomeAndChangesShapeInPlace) {
  ASSERT_TRUE(overlays->show_camera_bubble(std::nullopt, false));
  // Centred over the bar's home although no bar is open: 1226 + 95 - 70 = 1251, and 822 - 12 - 140
  // = 670.
  EXPECT_EQ(rect_of("camera-bubble"), (Rect{1251, 670, 140, 140}));
  EXPECT_EQ(events_to("camera-bubble"), (std::vector<std::string>{"bubble:shown"}));

  ASSERT_TRUE(app.set_position("camera-bubble", {400, 300}));  // dragged on the same monitor
  ASSERT_TRUE(overlays->show_camera_bubble(std::nullopt, false));
  EXPECT_EQ(rect_of("camera-bubble"), (Rect{400, 300, 140, 140})) << "left where the user put it";

  // Centred over the bar it would reach past the monitor's right edge (1141 + 360 > 1440).
  ASSERT_TRUE(overlays->show_camera_bubble(std::nullopt, true));
  // A new shape gives up the dragged place and goes back to the home for its size: x is held at
  // 1440 - 360 = 1080, and y is 822 - 12 - 203 = 607.
  EXPECT_EQ(rect_of("camera-bubble"), (Rect{1080, 607, 360, 203}));
  // The shape event goes to the page that is already open, between two shown events. One show
  // repeated without a change sends no shape.
  EXPECT_EQ(events_to("camera-bubble"),
            (std::vector<std::string>{"bubble:shown", "bubble:shown", R"(bubble:shape {"rect":true})", "bubble:shown"}));

  ASSERT_TRUE(overlays->show_camera_bubble(2u, true));
  EXPECT_EQ(rect_of("camera-bubble"), (Rect{1440 + 1920 - 360, 1080 - 78 - 12 - 203, 360, 203}))
      << "another display: its default place";
}

TEST_F(OverlaysTest, BubbleClampCornerAndHide) {
  quorvane::testing::LogCapture log;
  ASSERT_TRUE(overlays->show_camera_bubble(1u, false));
  ASSERT_TRUE(app.set_position("camera-bubble", {1370, 100}));
  overlays->clamp_camera_bubble();
  // The bubble reached to 1370 + 140 = 1510; the last x that fits is 1440 - 140 = 1300.
  EXPECT_EQ(rect_of("camera-bubble"), (Rect{1300, 100, 140, 140}));
  // 0.6 of a point past the limit: too little to correct, so the fraction must survive and no
  // second clamp line may be logged.
  ASSERT_TRUE(app.set_position("camera-bubble", {1300.6, 100}));
  overlays->clamp_camera_bubble();
  EXPECT_EQ(rect_of("camera-bubble"), (Rect{1300.6, 100, 140, 140})) << "a move of 1 point or less is not made";
  auto lines = log.texts();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("[quorvane] bubble clamp: "); }),
            1);
  overlays->corner_camera_bubble();
  EXPECT_EQ(rect_of("camera-bubble"), (Rect{1251, 670, 140, 140}));

  overlays->hide_camera_bubble();
  // The bubble is closed by queued work, so it has to settle before the window is gone.
  settle();
  EXPECT_FALSE(app.has_window("camera-bubble"));
  // Both calls may come after the bubble has closed; they must do nothing, and above all not open
  // one.
  overlays->clamp_camera_bubble();
  overlays->corner_camera_bubble();
  EXPECT_FALSE(app.has_window("camera-bubble"));
  ASSERT_TRUE(overlays->show_camera_bubble(std::nullopt, false));
  EXPECT_EQ(events_to("camera-bubble").back(), "bubble:shown");
}

TEST_F(OverlaysTest, AHideDuringTheBubblesBuildLeavesNoBubble) {
  app.before_build = [&](const std::string& label) {
    // The hide arrives after the placement has begun and before its window exists, so there is
    // nothing to close yet. The placement has to see it once the window is built.
    if (label == "camera-bubble") overlays->hide_camera_bubble();
  };
  ASSERT_TRUE(overlays->show_camera_bubble(std::nullopt, false));
  settle();
  EXPECT_FALSE(app.has_window("camera-bubble"));
}

// --- popover, shortcut and region selector ----------------------------------------------------

TEST_F(OverlaysTest, PopoverHidesOnFocusLossOutsideItsGraceTimes) {
  ASSERT_TRUE(overlays->build_popover());
  EXPECT_FALSE(window("popover").visible);
  EXPECT_TRUE(has_setting("popover", NativeSetting::NonActivatingPanel));
  // The result says whether the popover is open after the toggle.
  EXPECT_TRUE(overlays->toggle_popover(false, 0));
  // 344 is the width of 336 and a margin of 8; y is the work area's top, 25, and a gap of 6.
  EXPECT_EQ(rect_of("popover"), (Rect{1440 - 344, 31, 336, 600})) << "no tray anchor: the top right";
  EXPECT_TRUE(window("popover").focused);
  const auto lose_focus = [&] { app.fire_window_event("popover", {shell::WindowEvent::Kind::FocusLost}); };

  // The clock has not moved since the popover was shown, so this loss of focus falls within its
  // first 500 ms.
  lose_focus();
  EXPECT_TRUE(window("popover").visible) << "less than 500 ms after showing";
  clock.advance(std::chrono::milliseconds(500));
  // The grace time is over by now, so only the running recording can keep the popover open.
  recording = true;
  lose_focus();
  EXPECT_TRUE(window("popover").visible) << "a recording runs";
  recording = false;
  lose_focus();
  EXPECT_FALSE(window("popover").visible);

  // Stays 1 ms short of 300 ms after the focus loss that closed the popover.
  clock.advance(std::chrono::milliseconds(299));
  EXPECT_FALSE(overlays->toggle_popover(false, 0)) << "the click that closed it does not reopen it";
  EXPECT_FALSE(window("popover").visible);
  // The clock has not moved since the refusal above: one refused toggle uses the grace time up,
  // and the next one opens.
  EXPECT_TRUE(overlays->toggle_popover(false, 0));
  EXPECT_TRUE(window("popover").visible);
  EXPECT_FALSE(overlays->toggle_popover(false, 0)) << "visible and focused: hidden";
  EXPECT_FALSE(window("popover").visible);

  app.fire_window_event("popover", {shell::WindowEvent::Kind::CloseRequested});
  EXPECT_TRUE(app.has_window("popover")) << "closing only hides it";
}

TEST_F(OverlaysTest, ShortcutOpensThePopoverOnThePointersDisplay) {
  ASSERT_TRUE(overlays->build_popover());
  // x 2000 lies on the second display, which starts at 1440.
  app.set_pointer(shell::LogicalPoint{2000, 500});
  // Read before the shortcut because the rule is a step of one, not a particular number.
  const auto before = overlays->bubble_generation();
  overlays->on_record_shortcut();
  EXPECT_EQ(rect_of("popover"), (Rect{1440 + 1920 - 344, 6, 336, 600}));
  EXPECT_EQ(overlays->popover_display(), 2u);
  EXPECT_EQ(overlays->bubble_generation(), before + 1) << "a bubble placement in progress is abandoned";
  // The order counts: the popover hears that it is shown first and then which display to
  // preselect.
  EXPECT_EQ(events_to("popover"),
            (std::vector<std::string>{"popover:shown", R"(popover:set-mode {"displayId":2,"mode":"display"})"}));
  overlays->on_record_shortcut();
  EXPECT_FALSE(window("popover").visible);
  EXPECT_EQ(events_to("popover").back(), "popover:hidden") << "no set-mode when it hides";
}

TEST_F(OverlaysTest, AnchorPlacesThePopoverUnderIt) {
  ASSERT_TRUE(overlays->build_popover());
  overlays->show_companion(Rect{1400, 0, 20, 24});
  // Centred under the anchor it would start at 1410 - 168 = 1242 and run off the screen, so it is
  // held 8 from the right edge. y is the anchor's bottom, 24, and a gap of 6.
  EXPECT_EQ(rect_of("popover"), (Rect{1440 - 344, 30, 336, 600}));
  EXPECT_EQ(overlays->popover_display(), std::nullopt);
}

TEST_F(OverlaysTest, RegionSelectorCoversOneMonitorAndReplacesTheLast) {
  ASSERT_TRUE(overlays->build_popover());
  // Opened only so that the selector has a popover to hide.
  overlays->toggle_popover(false, 0);
  ASSERT_TRUE(overlays->show_region_selector(2u));
  EXPECT_FALSE(window("popover").visible);
  EXPECT_EQ(rect_of("region-select"), (Rect{1440, 0, 1920, 1080}));
  EXPECT_EQ(window("region-select").config.route, "region-select/2");
  EXPECT_TRUE(window("region-select").focused);
  EXPECT_FALSE(window("region-select").config.all_workspaces);

  ASSERT_TRUE(overlays->show_region_selector(42u));
  EXPECT_EQ(rect_of("region-select"), (Rect{0, 0, 1440, 900})) << "a display that is gone: the first monitor";
  // The route keeps the id that was asked for, even though the window had to go to another
  // monitor.
  EXPECT_EQ(window("region-select").config.route, "region-select/42");

  // Both lists have to be emptied: with no displays, the system's monitors would be used instead.
  app.set_monitors({});
  displays.clear();
  EXPECT_EQ(overlays->show_region_selector(std::nullopt).error(), "no monitors available");
}

// Without a compositing manager the selector cannot be see-through: it shows a still of its
// monitor taken before it opens, so the person sees what they select.
TEST_F(OverlaysTest, WithoutACompositorTheRegionSelectorShowsAStillOfItsMonitor) {
  composited = false;
  ASSERT_TRUE(overlays->show_region_selector(2u));
  EXPECT_EQ(window("region-select").config.backdrop, "data:image/jpeg;base64,STILL");
  // The still travels in the window's config, so it has to be taken before the window is built and
  // cannot show the selector itself.
  ASSERT_EQ(stills_asked.size(), 1u);
  EXPECT_EQ(std::tuple(stills_asked[0].x, stills_asked[0].y, stills_asked[0].width, stills_asked[0].height),
            std::tuple(1440, 0, 1920u, 1080u));
  composited = true;
  ASSERT_TRUE(overlays->show_region_selector(2u));
  EXPECT_EQ(window("region-select").config.backdrop, "") << "see-through: no still";
  // Still 1 from the first request: with a compositor no picture is taken at all, not merely left
  // unused.
  EXPECT_EQ(stills_asked.size(), 1u);
}

// One 3200-wide output that XRandR splits into two monitors is one monitor to the window system:
// every overlay still lands on the half that is recorded, from the displays' own list, with the
// system's panel (30 points along the top) left out of the work area.
TEST_F(OverlaysTest, OverlaysLandOnTheRecordedHalfOfASplitOutput) {
  app.set_monitors({Monitor{0, 0, 3200, 1080, 0, 30, 3200, 1050, 1.0}});
  displays = {{1, 0, 0, 1920, 1080, true}, {2, 1920, 0, 1280, 1024, false}};
  // Centred at 2200,250, on the right half of the output, whose border is at 1920.
  windows.push_back({7, "Editor", "Code", "code", std::nullopt, 2000, 100, 400, 300});
  const Rect second{1920, 0, 1280, 1024};

  ASSERT_TRUE(overlays->show_countdown(2u, std::nullopt));
  EXPECT_EQ(rect_of("countdown"), second);
  ASSERT_TRUE(overlays->show_countdown(std::nullopt, 7u));
  EXPECT_EQ(rect_of("countdown"), second) << "a window's countdown: the monitor holding it";

  ASSERT_TRUE(overlays->show_record_controls(2u));
  // Measured from the right half's own edges. Its bottom is 1024, so using the output's 1080 would
  // put the bar 56 points too low.
  EXPECT_EQ(rect_of("record-controls"), (Rect{1920 + 1280 - 190 - 24, 1024 - 54 - 24, 190, 54}));

  ASSERT_TRUE(overlays->show_record_frame(std::nullopt, 7u, "recording"));
  EXPECT_EQ(rect_of("record-frame"), (Rect{1994, 94, 412, 312}));

  ASSERT_TRUE(overlays->show_camera_bubble(2u, false));
  const Rect bubble = rect_of("camera-bubble");
  // Right and bottom edges are exclusive, so the far corner tested is the last point inside the
  // bubble, one less than position plus size.
  EXPECT_TRUE(second.contains(bubble.x, bubble.y) && second.contains(bubble.x + bubble.width - 1, bubble.y + bubble.height - 1))
      << "inside the second monitor, not across its edge";

  ASSERT_TRUE(overlays->build_popover());
  app.set_pointer(shell::LogicalPoint{2500, 500});
  overlays->on_record_shortcut();
  // The panel belongs to the system's single monitor, but its 30 points still count on this half:
  // 30 + 6 = 36.
  EXPECT_EQ(rect_of("popover"), (Rect{1920 + 1280 - 344, 36, 336, 600})) << "under the panel, on the pointer's half";
  EXPECT_EQ(overlays->popover_display(), 2u);

  ASSERT_TRUE(overlays->show_region_selector(2u));
  EXPECT_EQ(rect_of("region-select"), second);
  // The left half as well, so that an answer fixed on the second display could not pass.
  ASSERT_TRUE(overlays->show_region_selector(1u));
  EXPECT_EQ(rect_of("region-select"), (Rect{0, 0, 1920, 1080}));
}

}  // namespace
