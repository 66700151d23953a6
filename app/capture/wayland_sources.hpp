#pragma once
// What a Wayland compositor tells any client about its screens: their current mode and scale
// (wl_output), and their place and size in its layout (xdg-output, where the compositor has it;
// wl_output's own position is the compositor's to fill, and sway leaves it at 0,0). Windows are not listed on Wayland: the portal's dialog chooses them.
// Each call opens its own connection to $WAYLAND_DISPLAY and closes it.
#include <string_view>
#include <vector>

#include "capture/x11_sources.hpp"
#include "runtime/result.hpp"

namespace quorvane::capture {

// The outputs in the compositor's order (the first counts as primary), in logical pixels at
// their places in the layout, with their own pixel size where scaling makes it differ; the id is
// the output's registry name.
Result<std::vector<Display>> list_wayland_displays();

// Wayland capture is used: a Wayland session whose desktop portal offers screen casts.
bool wayland_capture();

// A window recording asked of a portal that offers whole monitors only.
inline constexpr std::string_view kPortalWindowsNotOffered =
    "window recording is not offered here: this desktop's screen-sharing portal shares whole screens only (record "
    "a display or an area instead)";

// The portal lets the person choose a window (not only a monitor).
bool portal_offers_windows();

// The one entry the window list shows on Wayland, where windows are picked in the portal's
// dialog: window id 0 stands for "the window chosen there".
RawWindow portal_window_entry();

}  // namespace quorvane::capture
