// The placement arithmetic of the overlays, by table: the worked examples of each window.
#include <gtest/gtest.h>

#include <ostream>

#include <vector>

#include "overlays/overlay_geometry.hpp"

using namespace quorvane::overlays;
using quorvane::shell::Monitor;

namespace quorvane::overlays {
// Readable failures.
inline void PrintTo(const Rect& r, std::ostream* out) { *out << "(" << r.x << "," << r.y << " " << r.width << "x" << r.height << ")"; }
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of
// Point itself; in the test's unnamed namespace it would be passed over.
inline void PrintTo(const Point& p, std::ostream* out) { *out << "(" << p.x << "," << p.y << ")"; }
}  // namespace quorvane::overlays

namespace {

// The rectangle is given twice because the second one is the work area: monitors made here have no
// panel. Cases that need a panel spell out the Monitor themselves.
Monitor monitor(int x, int y, unsigned w, unsigned h, double scale = 1.0) {
  return Monitor{x, y, w, h, x, y, w, h, scale};
}

TEST(OverlayGeometry, RoundsHalvesAwayFromZero) {
  // The negative half tells this rule from floor(v + 0.5), which would turn -2.5 into -2.
  EXPECT_EQ(rnd(2.5), 3);
  EXPECT_EQ(rnd(-2.5), -3);
  EXPECT_EQ(rnd(2.49), 2);
}

TEST(OverlayGeometry, MonitorsTurnIntoPointsWithScaleAtLeastOne) {
  // Origin and size are both divided by the scale: 2880 / 2 = 1440 and 1800 / 2 = 900. A scale of
  // 0.5 counts as 1, so the second monitor keeps its 1000 x 800 instead of doubling.
  EXPECT_EQ(frame_points(monitor(2880, 0, 2880, 1800, 2.0)), (Rect{1440, 0, 1440, 900}));
  EXPECT_EQ(frame_points(monitor(0, 0, 1000, 800, 0.5)), (Rect{0, 0, 1000, 800}));
}

TEST(OverlayGeometry, MatchMonitorByOriginThenUniqueSizeThenNearestOrigin) {
  struct Case {
    const char* what;
    std::vector<Monitor> monitors;
    Rect display;
    std::optional<std::size_t> want;
  };
  // Each row disables the rules before the one it tests. The 800 x 600 display fits no monitor's
  // size, so only its origin, 1 point off, can choose. The origin 5000,5000 is near nothing, so
  // the size decides. With two equal sizes, 1900,10 is about 22 points from the second origin and
  // 1900 from the first. In the tie, 1000 lies midway between 0 and 2000. The scaled monitor's
  // origin is 2880 / 2 = 1440.
  const std::vector<Case> cases{
      {"no monitors", {}, {0, 0, 100, 100}, std::nullopt},
      {"origin within 2 points", {monitor(0, 0, 1440, 900), monitor(1440, 0, 1920, 1080)}, {1441, 1, 800, 600}, 1},
      {"the only one of that size", {monitor(0, 0, 1440, 900), monitor(1440, 0, 1920, 1080)}, {5000, 5000, 1920, 1080}, 1},
      {"two of that size: nearest origin",
       {monitor(0, 0, 1920, 1080), monitor(1920, 0, 1920, 1080)},
       {1900, 10, 1920, 1080},
       1},
      {"equal distance: the first listed",
       {monitor(0, 0, 1920, 1080), monitor(2000, 0, 1920, 1080)},
       {1000, 0, 1920, 1080},
       0},
      {"scaled monitor compared in points", {monitor(0, 0, 1440, 900), monitor(2880, 0, 2880, 1800, 2)}, {1440, 0, 1, 1}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(match_monitor(c.monitors, c.display), c.want) << c.what;
}

// The monitors overlays go on are the recorders' displays: one wide output that XRandR splits in
// two is one monitor to GDK, and a bar placed on GDK's monitor would land on the wrong half.
TEST(OverlayGeometry, MonitorsComeFromTheDisplaysWithTheSystemsScaleAndWorkArea) {
  struct Case {
    const char* what;
    std::vector<Rect> displays;
    std::vector<Monitor> system;
    std::vector<Monitor> want;
  };
  // One 3200 x 1080 output, a 30-pixel panel along its top.
  const Monitor wide{0, 0, 3200, 1080, 0, 30, 3200, 1050, 1.0};
  // A work area is the overlap of the display with the system monitor's work area: the right half
  // loses the 30-pixel strip and keeps 1024 - 30 = 994 rows. In the scale case the second
  // display's centre is 2880,900, inside the monitor with scale 2. In the last row the work area
  // begins at x 900, past the display's right edge at 800, so there is no overlap to use.
  const std::vector<Case> cases{
      {"no displays: the system's list", {}, {wide}, {wide}},
      {"a split output: each half its own monitor, the panel's strip left out",
       {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}},
       {wide},
       {Monitor{0, 0, 1920, 1080, 0, 30, 1920, 1050, 1.0}, Monitor{1920, 0, 1280, 1024, 1920, 30, 1280, 994, 1.0}}},
      {"no system monitors: the display is its own work area",
       {{1920, 0, 1280, 1024}},
       {},
       {Monitor{1920, 0, 1280, 1024, 1920, 0, 1280, 1024, 1.0}}},
      {"the scale of the monitor holding the display's centre",
       {{0, 0, 1440, 900}, {1440, 0, 2880, 1800}},
       {Monitor{0, 0, 1440, 900, 0, 0, 1440, 900, 1.0}, Monitor{1440, 0, 2880, 1800, 1440, 0, 2880, 1800, 2.0}},
       {Monitor{0, 0, 1440, 900, 0, 0, 1440, 900, 1.0}, Monitor{1440, 0, 2880, 1800, 1440, 0, 2880, 1800, 2.0}}},
      {"a work area outside the display: the whole display",
       {{0, 0, 800, 600}},
       {Monitor{0, 0, 800, 600, 900, 0, 100, 100, 1.0}},
       {Monitor{0, 0, 800, 600, 0, 0, 800, 600, 1.0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(monitors_of_displays(c.displays, c.system), c.want) << c.what;
}

TEST(OverlayGeometry, MonitorAtAPointIsTheHolderElseTheNearest) {
  // The two touch at x 1920, and the right edge is exclusive: 1919 belongs to the first and 1920
  // to the second.
  const std::vector<Monitor> two{monitor(0, 0, 1920, 1080), monitor(1920, 0, 1280, 1024)};
  EXPECT_EQ(monitor_at(two, 1919, 500), 0u);
  EXPECT_EQ(monitor_at(two, 1920, 500), 1u);
  // The point is 26 below the second monitor's bottom edge but 580 to the right of the first, so
  // distance goes to the nearest edge, not to the origin.
  EXPECT_EQ(monitor_at(two, 2500, 1050), 1u) << "below the smaller monitor: the nearest";
  EXPECT_EQ(monitor_at(two, -5, 10), 0u);
  EXPECT_EQ(monitor_at({}, 0, 0), std::nullopt);
}

TEST(OverlayGeometry, PlacementsOfTheWorkedExamples) {
  struct Case {
    const char* what;
    Point got;
    Point want;
  };
  // The screen below without a 25-point strip along its top; both end at y 900, so placements
  // measured from the bottom agree between the two.
  const Rect work{0, 25, 1440, 875};
  const Rect screen{0, 0, 1440, 900};
  // The bar is 190 x 54 with a margin of 24: 1440 - 24 - 190 = 1226 and 900 - 24 - 54 = 822. Below
  // a bubble it shares the bubble's centre, 670 - 95 = 575, with a gap of 12, 440 + 12 = 452. The
  // note pad is centred on its anchor too, 670 - 150 = 520, and starts 372 above the anchor's top.
  // The bubble's home is centred over the bar's home, 1321 - 70 = 1251, and ends 12 above it, 822
  // - 12 - 140 = 670.
  const std::vector<Case> cases{
      {"bar home", bar_home(work), {1226, 822}},
      {"bar below the bubble", bar_below_bubble({600, 300, 140, 140}, work), {575, 452}},
      {"bar below a low bubble stays in the work area", bar_below_bubble({600, 800, 140, 140}, work), {575, 846}},
      {"note pad above the bubble", notepad_above({600, 600, 140, 140}, screen), {520, 228}},
      {"note pad above a top bubble pushed down", notepad_above({600, 0, 140, 140}, screen), {520, 0}},
      {"note pad above the hidden bar, kept in", notepad_above({1226, 822, 190, 54}, screen), {1140, 450}},
      {"note pad above a 200 bubble", notepad_above({1200, 700, 200, 200}, screen), {1140, 328}},
      {"note pad above a bar", notepad_above({1000, 800, 190, 54}, screen), {945, 428}},
      {"note pad without an anchor", notepad_fallback(screen), {1112, 444}},
      {"note pad without a monitor", notepad_fallback(std::nullopt), {80, 80}},
      {"confirm on the second monitor", centred({1440, 0, 1920, 1080}, kConfirmWidth, kConfirmHeight), {2240, 470}},
      {"confirm next to a 1512 display", centred({1512, 0, 1920, 1080}, kConfirmWidth, kConfirmHeight), {2312, 470}},
      {"round bubble home", bubble_home({0, 0, 1440, 900}, 140, 140), {1251, 670}},
      {"200 bubble home on 1512 x 982", bubble_home({0, 0, 1512, 982}, 200, 200), {1293, 692}},
      // Wider than the bar's margin leaves room for: its right edge meets the work area's.
      {"360 x 203 tile home on 1280 x 1024", bubble_home({0, 0, 1280, 1024}, 360, 203), {920, 731}},
      {"720 tile home on 1024 x 768 under a 30 panel", bubble_home({0, 30, 1024, 738}, 720, 405), {304, 273}},
      {"360 tile home on a second monitor", bubble_home({1440, 0, 1920, 1080}, 360, 203), {3000, 787}},
      {"popover at a display", popover_at_display({1440, 25, 1920, 1055}), {3016, 31}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(OverlayGeometry, ClampKeepsABoxInsideItsField) {
  const Rect field{0, 0, 1440, 900};
  // The largest x that fits is 1440 - 140 = 1300. When the box is larger than the field no such x
  // exists, and the left and top edges win so that the start of the box stays visible.
  EXPECT_EQ(clamp_into(1370, 100, 140, 140, field), (Point{1300, 100})) << "half outside the right edge";
  EXPECT_EQ(clamp_into(-50, -20, 140, 140, field), (Point{0, 0}));
  EXPECT_EQ(clamp_into(300, 300, 2000, 1000, field), (Point{0, 0})) << "larger than the field: left and top edges";
  // The result is rounded to whole points even when nothing had to be clamped.
  EXPECT_EQ(clamp_into(10.4, 10.6, 10, 10, field), (Point{10, 11}));
}

TEST(OverlayGeometry, FrameAroundATargetClipsItsMarginAtTheMonitor) {
  struct Case {
    const char* what;
    Rect target, display, monitor;
    bool full;
    Rect want;
  };
  const Rect main{0, 0, 1440, 900};
  // The margin is 6 on each side: 100 - 6 = 94 and 1280 + 12 = 1292. At the corner the left and
  // top margins are cut off, leaving 400 + 6 = 406. With differing origins the target keeps its
  // offset within the display: 1500 - 1440 = 60, then 1450 + 60 - 6 = 1504. A target off the
  // monitor still gets a 1 x 1 size, never zero or negative.
  const std::vector<Case> cases{
      {"window with a margin", {100, 50, 1280, 720}, main, main, false, {94, 44, 1292, 732}},
      {"window at the top left edge: clipped, not shifted", {0, 0, 400, 300}, main, main, false, {0, 0, 406, 306}},
      {"window on a second display keeps its place",
       {1500, 100, 400, 300},
       {1440, 0, 1920, 1080},
       {1440, 0, 1920, 1080},
       false,
       {1494, 94, 412, 312}},
      {"monitor origin differs: translated",
       {1500, 100, 400, 300},
       {1440, 0, 1920, 1080},
       {1450, 10, 1920, 1080},
       false,
       {1504, 104, 412, 312}},
      {"whole display", main, main, main, true, main},
      {"outside the monitor: at least 1 x 1", {5000, 5000, 10, 10}, main, main, false, {4994, 4994, 1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_around(c.target, c.display, c.monitor, c.full), c.want) << c.what;
}

TEST(OverlayGeometry, PopoverUnderAnAnchor) {
  // The popover is 336 x 600, centred under the anchor with a gap of 6 and kept 8 from the
  // monitor's edges. So the right limit is 1440 - 336 - 8 = 1096, the lower limit is 900 - 600 - 8
  // = 292, and an anchor centred at 710 gives 710 - 168 = 542.
  const Monitor m = monitor(0, 0, 1440, 900);
  EXPECT_EQ(popover_under_anchor({1430, 0, 20, 24}, m), (Point{1440 - 344, 30})) << "far right";
  EXPECT_EQ(popover_under_anchor({0, 0, 20, 24}, m), (Point{8, 30})) << "far left";
  EXPECT_EQ(popover_under_anchor({700, 880, 20, 20}, m), (Point{542, 900 - 608})) << "near the bottom";
  // A scaled monitor: the anchor's physical pixels become points.
  EXPECT_EQ(popover_under_anchor({1400, 0, 40, 48}, monitor(0, 0, 2880, 1800, 2)), (Point{542, 30}));
}

TEST(OverlayGeometry, BarSizesAndProbeTolerance) {
  // The bar has two widths, 190 and 420, at height 54, and a difference of 1 point is let through,
  // as in 191 x 53. A size between the two widths is refused.
  EXPECT_TRUE(bar_size_accepted(420, 54));
  EXPECT_TRUE(bar_size_accepted(191, 53));
  EXPECT_FALSE(bar_size_accepted(300, 54));
  EXPECT_FALSE(bar_size_accepted(190, 60));
  // The tolerance holds for each axis by itself: 1 point off in both x and y still matches, 2
  // points off in x alone does not.
  EXPECT_TRUE(placement_matches({100, 100, 190, 54}, {101, 99, 190, 54}));
  EXPECT_FALSE(placement_matches({100, 100, 190, 54}, {102, 100, 190, 54}));
}

TEST(OverlayGeometry, TheProbePassesAWindowWhereItWasSentAndOnItsMonitor) {
  const Rect monitor{0, 0, 1280, 1024};
  struct Case {
    const char* what;
    Rect wanted, got;
    // Empty when the window is on no monitor, which fails the probe even if the position is exact.
    std::optional<Rect> on;
    bool passes;
  };
  // Two conditions have to hold together: the place matches the one asked for, and the window lies
  // within its monitor. Both allow 1 point: 921 + 360 = 1281 passes against an edge at 1280, while
  // 981 + 360 = 1341 does not, though the window is exactly where it was sent.
  const std::vector<Case> cases{
      {"where it was sent, inside", {920, 731, 360, 203}, {920, 731, 360, 203}, monitor, true},
      {"1 point over the edge", {921, 731, 360, 203}, {921, 731, 360, 203}, monitor, true},
      {"where it was sent, 61 points past the right edge", {981, 731, 360, 203}, {981, 731, 360, 203}, monitor, false},
      {"above the top edge", {100, -20, 190, 54}, {100, -20, 190, 54}, monitor, false},
      {"a whole monitor", {0, 0, 1280, 1024}, {0, 0, 1280, 1024}, monitor, true},
      {"inside, 2 points from where it was sent", {100, 100, 190, 54}, {102, 100, 190, 54}, monitor, false},
      {"on no monitor", {100, 100, 190, 54}, {100, 100, 190, 54}, std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(placement_passes(c.wanted, c.got, c.on), c.passes) << c.what;
}

// The probe's line: PASS or FAIL for a window whose place was read, and for one whose place the
// desktop does not tell (GTK answers 0,0 there) that it cannot be read, claiming neither.
TEST(OverlayGeometry, TheProbeReportsPassFailOrThatThePlaceCannotBeRead) {
  const Rect monitor{0, 0, 1280, 720};
  // The centre of the monitor above: (1280 - 320) / 2 = 480 and (720 - 140) / 2 = 290.
  const Rect confirm{480, 290, 320, 140};
  struct Case {
    const char* what;
    ProbeReading got;
    std::string line;
  };
  // Whole lines are compared, so a change of wording or spacing in the report fails here. A
  // missing position drops the verdict but keeps the size, and a missing monitor prints as a
  // question mark and takes its scale with it.
  const std::vector<Case> cases{
      {"where it was sent",
       {Point{480, 290}, 320, 140, true, 1, monitor, 1},
       "probe record-confirm: want=(480,290 320x140) got=(480,290 320x140) visible=true winscale=1 "
       "mon=(0,0 1280x720) scale=1 PASS"},
      {"elsewhere",
       {Point{0, 0}, 320, 140, true, 1, monitor, 1},
       "probe record-confirm: want=(480,290 320x140) got=(0,0 320x140) visible=true winscale=1 "
       "mon=(0,0 1280x720) scale=1 FAIL"},
      {"place unknown, its size read",
       {std::nullopt, 320, 140, true, 1, monitor, 1},
       "probe record-confirm: want=(480,290 320x140) got=(place unknown, 320x140) visible=true winscale=1 "
       "mon=(0,0 1280x720) scale=1: where the window is cannot be read on this desktop"},
      {"place unknown, on no monitor",
       {std::nullopt, 320, 140, false, 2, std::nullopt, 1},
       "probe record-confirm: want=(480,290 320x140) got=(place unknown, 320x140) visible=false winscale=2 "
       "mon=?: where the window is cannot be read on this desktop"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_report("record-confirm", confirm, c.got), c.line) << c.what;
}

}  // namespace
