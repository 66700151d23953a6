#pragma once
// Whether this process may place its windows. A Wayland compositor places every window itself
// and has no always-on-top: an overlay that must sit at a spot (the recording frame, the control
// bar) cannot be shown as meant there, and its work falls to the popover and the tray menu.
namespace quorvane::overlays {

// False when GTK runs on Wayland: $WAYLAND_DISPLAY is set and GDK_BACKEND does not put it on X11.
bool can_place_windows();

}  // namespace quorvane::overlays
