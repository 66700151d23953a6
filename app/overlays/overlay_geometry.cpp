#include "overlays/overlay_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane::overlays {

double rnd(double v) { return std::round(v); }  // std::round rounds halves away from zero

double scale_of(const shell::Monitor& m) { return std::max(1.0, m.scale); }

Rect frame_points(const shell::Monitor& m) {
  const double s = scale_of(m);
  return {m.x / s, m.y / s, m.width / s, m.height / s};
}

Rect work_points(const shell::Monitor& m) {
  const double s = scale_of(m);
  return {m.work_x / s, m.work_y / s, m.work_width / s, m.work_height / s};
}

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
  if (count == 1) return same_size;
  std::size_t best = 0;
  double best_distance = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Rect f = frame_points(monitors[i]);
    const double d = (f.x - r.x) * (f.x - r.x) + (f.y - r.y) * (f.y - r.y);
    if (i == 0 || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

Point clamp_into(double x, double y, double w, double h, const Rect& field) {
  return {rnd(std::min(std::max(x, field.x), std::max(field.x + field.width - w, field.x))),
          rnd(std::min(std::max(y, field.y), std::max(field.y + field.height - h, field.y)))};
}

Point bar_home(const Rect& work) {
  return {rnd(work.x + work.width - kBarWidth - kBarMargin), rnd(work.y + work.height - kBarHeight - kBarMargin)};
}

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

Point notepad_above(const Rect& anchor, const Rect& monitor) {
  return clamp_into(rnd(anchor.x + (anchor.width - kNotepadWidth) / 2), rnd(anchor.y - kBubbleGap - kNotepadHeight),
                    kNotepadWidth, kNotepadHeight, monitor);
}

Point notepad_fallback(std::optional<Rect> first_monitor) {
  if (!first_monitor) return {80, 80};
  return {first_monitor->x + first_monitor->width - kNotepadWidth - 28,
          first_monitor->y + first_monitor->height - kNotepadHeight - 96};
}

Rect frame_around(const Rect& target, const Rect& display, const Rect& monitor, bool full_display) {
  double left = monitor.x, top = monitor.y, width = monitor.width, height = monitor.height;
  if (!full_display) {
    const double tx = monitor.x + (target.x - display.x);
    const double ty = monitor.y + (target.y - display.y);
    left = std::max(tx - kFrameMargin, monitor.x);
    top = std::max(ty - kFrameMargin, monitor.y);
    const double right = std::min(tx + target.width + kFrameMargin, monitor.x + monitor.width);
    const double bottom = std::min(ty + target.height + kFrameMargin, monitor.y + monitor.height);
    width = std::max(right - left, 1.0);
    height = std::max(bottom - top, 1.0);
  }
  return {rnd(left), rnd(top), std::max(rnd(width), 1.0), std::max(rnd(height), 1.0)};
}

Point centred(const Rect& monitor, double width, double height) {
  return {rnd(monitor.x + (monitor.width - width) / 2), rnd(monitor.y + (monitor.height - height) / 2)};
}

Point bubble_home(const Rect& work, double width, double height) {
  const Point bar = bar_home(work);
  return {rnd((kBarWidth - width) / 2 + bar.x), rnd(bar.y - kBubbleGap - height)};
}

Point popover_under_anchor(const Rect& anchor, const shell::Monitor& monitor) {
  const double s = scale_of(monitor);
  const double left = monitor.x / s;
  const double right = left + monitor.width / s;
  const double bottom = (monitor.y + static_cast<double>(monitor.height)) / s;
  double x = anchor.x / s + (anchor.width / s) / 2 - kPopoverWidth / 2;
  x = std::max(x, left + kPopoverMargin);
  x = std::min(x, std::max(right - kPopoverWidth - kPopoverMargin, left));
  const double y = std::min(anchor.y / s + anchor.height / s + kPopoverGap, bottom - kPopoverHeight - kPopoverMargin);
  return {x, y};
}

Point popover_at_display(const Rect& work) {
  return {rnd(std::max(work.x + work.width - kPopoverWidth - kPopoverMargin, work.x + kPopoverMargin)),
          rnd(work.y + kPopoverGap)};
}

bool placement_matches(const Rect& wanted, const Rect& got) {
  return std::abs(wanted.x - got.x) <= 1 && std::abs(wanted.y - got.y) <= 1 && std::abs(wanted.width - got.width) <= 1 &&
         std::abs(wanted.height - got.height) <= 1;
}

}  // namespace quorvane::overlays
