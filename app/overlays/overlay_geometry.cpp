/*
 * Turns monitor descriptions and target rectangles into window positions and sizes, and judges
 * afterwards whether a window landed where it was sent. Physical pixels become points by division
 * by a scale of at least 1; match_monitor compares in points, while monitor_at and
 * monitors_of_displays stay in physical pixels. The placement rules build on one another: the
 * bubble's home starts from the bar's home, and several rules finish in clamp_into to stay on
 * screen. probe_report formats what was read back and takes its verdict from placement_passes. No
 * state is kept, so results depend on the arguments alone and no call order is needed.
 */
#include "overlays/overlay_geometry.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace quorvane::overlays {

double rnd(double v) { return std::round(v); }  // std::round rounds halves away from zero

// A reported scale of 0 or 0.5 counts as 1, which keeps the divisions by it below from failing or
// enlarging a monitor.
double scale_of(const shell::Monitor& m) { return std::max(1.0, m.scale); }

// A 3840x2160 monitor at x 3840 with scale 2 becomes 1920x1080 at x 1920. The values are not
// rounded, so a scale of 1.5 leaves fractions; match_monitor's tolerance allows for that.
Rect frame_points(const shell::Monitor& m) {
  const double s = scale_of(m);
  return {m.x / s, m.y / s, m.width / s, m.height / s};
}

Rect work_points(const shell::Monitor& m) {
  const double s = scale_of(m);
  return {m.work_x / s, m.work_y / s, m.work_width / s, m.work_height / s};
}

// Three passes, from the strongest evidence to the weakest. Only an empty list gives none;
// otherwise the last pass settles on some monitor, however far away.
std::optional<std::size_t> match_monitor(std::span<const shell::Monitor> monitors, const Rect& r) {
  if (monitors.empty()) return std::nullopt;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Rect f = frame_points(monitors[i]);
    if (std::abs(f.x - r.x) < 2 && std::abs(f.y - r.y) < 2) return i;
  }
  std::optional<std::size_t> same_size;
  int count = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Rect f = frame_points(monitors[i]);
    if (std::abs(f.width - r.width) < 2 && std::abs(f.height - r.height) < 2) {
      if (!same_size) same_size = i;
      ++count;
    }
  }
  // Size decides only when it is unique. With two 1920x1080 monitors the count is 2 and the
  // nearest origin has to choose.
  if (count == 1) return same_size;
  std::size_t best = 0;
  double best_distance = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Rect f = frame_points(monitors[i]);
    const double d = (f.x - r.x) * (f.x - r.x) + (f.y - r.y) * (f.y - r.y);
    // The strict comparison keeps the earlier monitor on a tie. The squared distance is enough,
    // since only the order matters.
    if (i == 0 || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

std::optional<std::size_t> monitor_at(std::span<const shell::Monitor> monitors, double x, double y) {
  if (monitors.empty()) return std::nullopt;
  std::size_t best = 0;
  double best_distance = -1;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    // The widths are converted before adding: a signed -1920 plus an unsigned 1080 would wrap to
    // 4294966456 instead of giving -840, for a monitor left of the primary one.
    const double left = m.x, top = m.y, right = m.x + double(m.width), bottom = m.y + double(m.height);
    // The right and bottom edges are exclusive, so with two monitors side by side x 1920 belongs
    // to the one that starts there.
    if (x >= left && x < right && y >= top && y < bottom) return i;
    // Distance to the nearest pixel inside. The added 1 makes a point on the exclusive edge 1
    // away: with right at 1920, x 1920 gives 1 and not 0.
    const double dx = x < left ? left - x : (x >= right ? x - right + 1 : 0);
    const double dy = y < top ? top - y : (y >= bottom ? y - bottom + 1 : 0);
    const double d = dx * dx + dy * dy;
    if (best_distance < 0 || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

std::vector<shell::Monitor> monitors_of_displays(std::span<const Rect> displays, std::span<const shell::Monitor> system) {
  if (displays.empty()) return {system.begin(), system.end()};
  std::vector<shell::Monitor> out;
  for (const Rect& d : displays) {
    shell::Monitor m;
    m.x = static_cast<std::int32_t>(rnd(d.x));
    m.y = static_cast<std::int32_t>(rnd(d.y));
    // A negative size is raised to 0 first, because converting a negative double to an unsigned
    // integer is undefined.
    m.width = static_cast<std::uint32_t>(std::max(0.0, rnd(d.width)));
    m.height = static_cast<std::uint32_t>(std::max(0.0, rnd(d.height)));
    // The work area starts as the whole display and stays so when there is no holder or when the
    // overlap below is empty.
    m.work_x = m.x;
    m.work_y = m.y;
    m.work_width = m.width;
    m.work_height = m.height;
    // monitor_at falls back to the nearest monitor, so this is skipped only when the system list
    // is empty; the scale then stays at Monitor's default.
    if (auto holder = monitor_at(system, d.centre_x(), d.centre_y())) {
      const auto& s = system[*holder];
      m.scale = s.scale;
      // Panels and docks of the holder that reach into this display are left out of its work area.
      const double left = std::max<double>(m.x, s.work_x), top = std::max<double>(m.y, s.work_y);
      const double right = std::min<double>(m.x + double(m.width), s.work_x + double(s.work_width));
      const double bottom = std::min<double>(m.y + double(m.height), s.work_y + double(s.work_height));
      // For a 3840x1080 holder whose work area starts at y 40, the display at x 1920 of 1920x1080
      // gets the work area (1920, 40) 1920x1040. A holder that was merely the nearest may not
      // overlap at all, hence the test.
      if (right > left && bottom > top) {
        m.work_x = static_cast<std::int32_t>(left);
        m.work_y = static_cast<std::int32_t>(top);
        m.work_width = static_cast<std::uint32_t>(right - left);
        m.work_height = static_cast<std::uint32_t>(bottom - top);
      }
    }
    out.push_back(m);
  }
  return out;
}

// The upper limit is itself held at the field's start, which settles boxes that do not fit. In a
// field from 0 to 1280, a 360-wide box at 1100 moves to 920, while a 1400-wide one gets the limit
// max(-120, 0) and sits at 0.
Point clamp_into(double x, double y, double w, double h, const Rect& field) {
  return {rnd(std::min(std::max(x, field.x), std::max(field.x + field.width - w, field.x))),
          rnd(std::min(std::max(y, field.y), std::max(field.y + field.height - h, field.y)))};
}

// On a 1280x800 work area this is (1066, 722).
Point bar_home(const Rect& work) {
  return {rnd(work.x + work.width - kBarWidth - kBarMargin), rnd(work.y + work.height - kBarHeight - kBarMargin)};
}

// Undoes bubble_home for the round bubble: with the bubble at (1091, 570) on a 1280x800 work area,
// the bar comes out at (1066, 722), its own home.
Point bar_below_bubble(const Rect& bubble, const Rect& work) {
  const double right = work.x + work.width - kBarWidth;
  const double bottom = work.y + work.height - kBarHeight;
  const double x = rnd(bubble.x + (bubble.width - kBarWidth) / 2);
  const double y = rnd(bubble.y + bubble.height + kBubbleGap);
  return {rnd(std::min(std::max(x, work.x), std::max(right, work.x))),
          rnd(std::min(std::max(y, work.y), std::max(bottom, work.y)))};
}

bool bar_size_accepted(double width, double height) {
  return std::abs(height - kBarHeight) <= 1 &&
         (std::abs(width - kBarWidth) <= 1 || std::abs(width - kBarExpandedWidth) <= 1);
}

// For the bar at (1066, 722) on a 1280x800 monitor, centring gives x 1011, which is clamped to
// 980; y is 722 - 12 - 360 = 350.
Point notepad_above(const Rect& anchor, const Rect& monitor) {
  return clamp_into(rnd(anchor.x + (anchor.width - kNotepadWidth) / 2), rnd(anchor.y - kBubbleGap - kNotepadHeight),
                    kNotepadWidth, kNotepadHeight, monitor);
}

Point notepad_fallback(std::optional<Rect> first_monitor) {
  if (!first_monitor) return {80, 80};
  return {first_monitor->x + first_monitor->width - kNotepadWidth - 28,
          first_monitor->y + first_monitor->height - kNotepadHeight - 96};
}

// The target's offset inside its display is carried over to the monitor, so the two may have
// different origins. With equal origins, an 800x600 target at (100, 100) gets a frame at (94, 94)
// of 812x612.
Rect frame_around(const Rect& target, const Rect& display, const Rect& monitor, bool full_display) {
  double left = monitor.x, top = monitor.y, width = monitor.width, height = monitor.height;
  if (!full_display) {
    const double tx = monitor.x + (target.x - display.x);
    const double ty = monitor.y + (target.y - display.y);
    left = std::max(tx - kFrameMargin, monitor.x);
    top = std::max(ty - kFrameMargin, monitor.y);
    const double right = std::min(tx + target.width + kFrameMargin, monitor.x + monitor.width);
    const double bottom = std::min(ty + target.height + kFrameMargin, monitor.y + monitor.height);
    // A target wholly off the monitor would give a negative extent here; it becomes 1.
    width = std::max(right - left, 1.0);
    height = std::max(bottom - top, 1.0);
  }
  // The lower bound of 1 is repeated because the full-display path skips the one above.
  return {rnd(left), rnd(top), std::max(rnd(width), 1.0), std::max(rnd(height), 1.0)};
}

Point centred(const Rect& monitor, double width, double height) {
  return {rnd(monitor.x + (monitor.width - width) / 2), rnd(monitor.y + (monitor.height - height) / 2)};
}

// For the 140-point round bubble on a 1280x800 work area this gives (1091, 570).
Point bubble_home(const Rect& work, double width, double height) {
  const Point bar = bar_home(work);
  // Centred over the bar, as far as the work area allows: a bubble wider than the bar's margin
  // would otherwise hang over the monitor's edge (a 360-wide tile by 61 points on 1280).
  return clamp_into(rnd((kBarWidth - width) / 2 + bar.x), rnd(bar.y - kBubbleGap - height), width, height, work);
}

// On a 2560x1600 monitor at scale 2, a 48x48 anchor at (2400, 0) centres the popover at x 1044.
// The right limit 1280 - 336 - 8 moves it to 936, and y is 24 + 6 = 30. The result is not rounded.
Point popover_under_anchor(const Rect& anchor, const shell::Monitor& monitor) {
  const double s = scale_of(monitor);
  const double left = monitor.x / s;
  const double right = left + monitor.width / s;
  const double bottom = (monitor.y + static_cast<double>(monitor.height)) / s;
  double x = anchor.x / s + (anchor.width / s) / 2 - kPopoverWidth / 2;
  x = std::max(x, left + kPopoverMargin);
  // The right limit is applied last and so wins over the left margin, but it cannot pass the
  // monitor's left edge when the popover hardly fits.
  x = std::min(x, std::max(right - kPopoverWidth - kPopoverMargin, left));
  const double y = std::min(anchor.y / s + anchor.height / s + kPopoverGap, bottom - kPopoverHeight - kPopoverMargin);
  return {x, y};
}

Point popover_at_display(const Rect& work) {
  return {rnd(std::max(work.x + work.width - kPopoverWidth - kPopoverMargin, work.x + kPopoverMargin)),
          rnd(work.y + kPopoverGap)};
}

bool lies_inside(const Rect& box, const Rect& field) {
  return box.x >= field.x - 1 && box.y >= field.y - 1 && box.x + box.width <= field.x + field.width + 1 &&
         box.y + box.height <= field.y + field.height + 1;
}

std::string probe_report(const std::string& label, const Rect& wanted, const ProbeReading& got) {
  const std::string monitor =
      got.monitor ? fmt::format("({},{} {}x{}) scale={}", got.monitor->x, got.monitor->y, got.monitor->width,
                                got.monitor->height, got.monitor_scale)
                  : "?";
  const std::string head = fmt::format("probe {}: want=({},{} {}x{}) got=", label, wanted.x, wanted.y, wanted.width,
                                       wanted.height);
  const std::string tail = fmt::format("visible={} winscale={} mon={}", got.visible, got.scale, monitor);
  // Tested before any comparison, since without a place there is no rectangle to judge.
  if (!got.at) {
    return fmt::format("{}(place unknown, {}x{}) {}: where the window is cannot be read on this desktop", head,
                       got.width, got.height, tail);
  }
  const Rect frame{got.at->x, got.at->y, got.width, got.height};
  // A known place on an unknown monitor is reported as FAIL, because placement_passes demands a
  // monitor.
  return fmt::format("{}({},{} {}x{}) {} {}", head, frame.x, frame.y, frame.width, frame.height, tail,
                     placement_passes(wanted, frame, got.monitor) ? "PASS" : "FAIL");
}

bool placement_passes(const Rect& wanted, const Rect& got, const std::optional<Rect>& monitor) {
  return placement_matches(wanted, got) && monitor && lies_inside(got, *monitor);
}

bool placement_matches(const Rect& wanted, const Rect& got) {
  return std::abs(wanted.x - got.x) <= 1 && std::abs(wanted.y - got.y) <= 1 && std::abs(wanted.width - got.width) <= 1 &&
         std::abs(wanted.height - got.height) <= 1;
}

}  // namespace quorvane::overlays
