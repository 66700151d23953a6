#pragma once
// The placement rules of the overlay windows as plain arithmetic on points, so every rule is
// checked by table without a display. Rectangles are x, y, width, height in points of the global
// screen space (origin at the top left of the primary monitor, y downwards); monitors come in
// physical pixels and are turned into points by their scale factor (at least 1).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/window_geometry.hpp"

namespace quorvane::overlays {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
  bool contains(double px, double py) const { return px >= x && px < x + width && py >= y && py < y + height; }
  double centre_x() const { return x + width / 2; }
  double centre_y() const { return y + height / 2; }
};

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// Nearest whole number, halves away from zero.
double rnd(double v);
double scale_of(const shell::Monitor& m);  // at least 1
Rect frame_points(const shell::Monitor& m);
Rect work_points(const shell::Monitor& m);

// The monitor a display rectangle stands for: same origin (within 2 points), else the only one
// of the same size (within 2 points), else the nearest origin (the earlier one on a tie).
std::optional<std::size_t> match_monitor(std::span<const shell::Monitor> monitors, const Rect& r);

// The monitors as the recorders see them: one per display (rectangles in physical pixels, from
// the same list `list_displays` answers), each given the scale of the window system's monitor
// that holds its centre and the part of that monitor's work area inside it. The window system
// may know fewer monitors (one wide output that XRandR splits in two is one to GDK): its own list
// is used only when there are no displays.
std::vector<shell::Monitor> monitors_of_displays(std::span<const Rect> displays, std::span<const shell::Monitor> system);
// The index of the monitor holding the point (physical pixels), else the nearest one.
std::optional<std::size_t> monitor_at(std::span<const shell::Monitor> monitors, double x, double y);

// (x, y) moved the least so that a w x h box lies inside the field; a box larger than the field
// is aligned to its left or top edge. Both values rounded.
Point clamp_into(double x, double y, double w, double h, const Rect& field);

// --- the controls bar (190 x 54, 420 wide expanded, 24 in from the work area's corner) -------
inline constexpr double kBarWidth = 190, kBarExpandedWidth = 420, kBarHeight = 54, kBarMargin = 24;
inline constexpr double kBubbleGap = 12;

Point bar_home(const Rect& work);
// Centred 12 points below the bubble, inside the work area.
Point bar_below_bubble(const Rect& bubble, const Rect& work);
// The accepted sizes of the bar (within 1 point): 190 x 54 and 420 x 54.
bool bar_size_accepted(double width, double height);

// --- note pad (300 x 360), 12 points above its anchor, inside the anchor's monitor ------------
inline constexpr double kNotepadWidth = 300, kNotepadHeight = 360;
Point notepad_above(const Rect& anchor, const Rect& monitor);
// Without an anchor: the first monitor's lower right (not rounded), else (80, 80).
Point notepad_fallback(std::optional<Rect> first_monitor);

// --- recording frame: a window target gets a 6-point margin clipped at the monitor's edges ----
inline constexpr double kFrameMargin = 6;
Rect frame_around(const Rect& target, const Rect& display, const Rect& monitor, bool full_display);

// --- countdown without a compositing manager: a card centred on the monitor -------------------
inline constexpr double kCountdownCardWidth = 440, kCountdownCardHeight = 320;

// --- confirm window (320 x 140) centred on a monitor --------------------------------------------
inline constexpr double kConfirmWidth = 320, kConfirmHeight = 140;
Point centred(const Rect& monitor, double width, double height);

// --- camera bubble: centred 12 points above the bar's home, inside the work area ----------------
inline constexpr double kBubbleRound = 140, kBubbleRectWidth = 360, kBubbleRectHeight = 203;
Point bubble_home(const Rect& work, double width, double height);

// --- popover (336 x 600) ---------------------------------------------------------------------------
inline constexpr double kPopoverWidth = 336, kPopoverHeight = 600, kPopoverMargin = 8, kPopoverGap = 6;
// Under an anchor given in physical pixels, on the monitor (physical) that holds it.
Point popover_under_anchor(const Rect& anchor_physical, const shell::Monitor& monitor);
// At the top right of a display's work area.
Point popover_at_display(const Rect& work);

// --- the placement probe: PASS when every value is within 1 point of the wanted one and the
// window lies on its monitor (within 1 point): a rule that asks for a place off the screen fails
// too, though the window went where it was sent.
bool placement_matches(const Rect& wanted, const Rect& got);
bool lies_inside(const Rect& box, const Rect& field);
bool placement_passes(const Rect& wanted, const Rect& got, const std::optional<Rect>& monitor);

// What the probe read back of a window (points): its place is none where the desktop does not
// tell where windows are, and the probe then claims neither PASS nor FAIL.
struct ProbeReading {
  std::optional<Point> at;
  double width = 0, height = 0;
  bool visible = false;
  double scale = 1;
  std::optional<Rect> monitor;
  double monitor_scale = 1;
};
// The probe's log line for the window `label` sent to `wanted`.
std::string probe_report(const std::string& label, const Rect& wanted, const ProbeReading& got);

}  // namespace quorvane::overlays
