// The small banner that offers to record a detected meeting: centred at the top of the main
// display, built by the first offer and reused (hidden, never closed) by later ones.
#include <cmath>

#include <fmt/format.h>

#include "overlays/overlays.hpp"

namespace quorvane::overlays {

namespace {
constexpr const char* kBanner = "meeting-banner";
}  // namespace

// Letters and digits pass through and every other byte becomes % and two hex digits, so a slash in
// the label cannot add a route segment: "Team 1/2" gives "Team%201%2F2".
std::string meeting_banner_route(const std::string& label) {
  std::string route = "meeting-banner/";
  // Read as unsigned so that bytes above 127 format as two hex digits, not as negative numbers.
  for (unsigned char c : label) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain) {
      route.push_back(static_cast<char>(c));
    } else {
      route += fmt::format("%{:02X}", c);
    }
  }
  return route;
}

// Both sizes share one centre and top edge. For a work area at (0,25) 1440 wide, expanded gives x
// 550 and collapsed x 610, both at y 31.
Rect meeting_banner_frame(const Rect& work_area, bool expanded) {
  const double width = expanded ? 340 : 220, height = expanded ? 60 : 36;
  return {std::round(work_area.x + (work_area.width - width) * 0.5), std::round(work_area.y + 6), width, height};
}

std::optional<Rect> Overlays::meeting_banner_rect(bool expanded) {
  auto area = display_work_rect(std::nullopt);
  if (!area) return std::nullopt;
  return meeting_banner_frame(*area, expanded);
}

Status Overlays::show_meeting_banner(const std::string& label) {
  auto rect = meeting_banner_rect(true);
  // With no work area to place it in, the offer is dropped and still reported as success.
  if (!rect) return {};
  if (!app_.has_window(kBanner)) {
    // The first offer carries its label in the route; later ones send it to the existing page as
    // an event.
    auto config = overlay_config(kBanner, meeting_banner_route(label), "Meeting detected", rect->width, rect->height,
                                 Point{rect->x, rect->y});
    config.focus_on_show = false;
    if (auto built = build(config); !built) return built;
    (void)app_.apply_native(kBanner, shell::NativeSetting::OverlayLevel);
    exclude_from_capture(kBanner);
  } else {
    (void)app_.emit_to(kBanner, "meeting:show", {{"label", label}});
  }
  // An earlier collapse may have left the window small, so each offer restores the expanded frame.
  set_size(kBanner, rect->width, rect->height);
  move(kBanner, {rect->x, rect->y});
  (void)app_.show(kBanner);
  start_placement_probe(kBanner, *rect);
  return {};
}

void Overlays::set_meeting_banner_expanded(bool expanded) {
  if (!app_.has_window(kBanner)) return;
  auto rect = meeting_banner_rect(expanded);
  if (!rect) return;
  set_size(kBanner, rect->width, rect->height);
  // The left edge depends on the width, so a resize alone would leave the banner off centre.
  move(kBanner, {rect->x, rect->y});
}

void Overlays::meeting_banner_hide() {
  if (app_.has_window(kBanner)) (void)app_.hide(kBanner);
}

}  // namespace quorvane::overlays
