#pragma once
// What a Wayland compositor tells any client about its screens (wl_output): their position,
// current mode and scale. Windows are not listed on Wayland: the portal's dialog chooses them.
// Each call opens its own connection to $WAYLAND_DISPLAY and closes it.
#include <vector>

#include "capture/x11_sources.hpp"
#include "runtime/result.hpp"

namespace quorvane::capture {

// The outputs in the compositor's order (the first counts as primary), in logical pixels;
// the id is the output's registry name.
Result<std::vector<Display>> list_wayland_displays();

// Wayland capture is used: a Wayland session whose desktop portal offers screen casts.
bool wayland_capture();

// The one entry the window list shows on Wayland, where windows are picked in the portal's
// dialog: window id 0 stands for "the window chosen there".
RawWindow portal_window_entry();

}  // namespace quorvane::capture
