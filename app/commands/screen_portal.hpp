#pragma once
// Whether the screen can be read through the desktop portal (Wayland sessions): the portal's
// ScreenCast interface answers on the session bus.
#include <cstdint>

namespace quorvane::commands {

// The ScreenCast interface's version, 0 when the portal or the interface is absent. One property
// read (the portal is started on demand, as the desktop does).
std::uint32_t portal_screencast_version();

// A Wayland session ($WAYLAND_DISPLAY set) whose portal offers screen casts; asked once per
// process, since the session does not change under a running app.
bool wayland_screen_portal();

}  // namespace quorvane::commands
