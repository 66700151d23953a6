#pragma once
// Whether the screen can be read through the desktop portal (Wayland sessions): the portal's
// ScreenCast interface answers on the session bus.
#include <cstdint>
#include <string>

namespace quorvane::commands {

// Where every desktop portal interface lives on the session bus.
inline constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// One unsigned property of a desktop portal interface (e.g. its "version"), 0 when the portal,
// the interface or the property cannot be read.
std::uint32_t portal_property(const char* interface, const char* name);

// The ScreenCast interface's version, 0 when the portal or the interface is absent. One property
// read (the portal is started on demand, as the desktop does).
std::uint32_t portal_screencast_version();

// The kinds of source the portal offers (AvailableSourceTypes: 1 monitors, 2 windows, 4 virtual),
// 0 when it cannot be asked.
std::uint32_t portal_screencast_source_types();

// $WAYLAND_DISPLAY is set: the user's windows are on a Wayland compositor.
bool wayland_session();

// Why the screen cannot be recorded in a Wayland session without the screen-cast portal, whatever
// $DISPLAY says, and what installs one. The X server is named only when $DISPLAY is XWayland's
// (it shows none of the Wayland windows); an unrelated X server says nothing about this session.
std::string no_screen_cast_portal_reason(bool display_is_xwayland);

// A Wayland session ($WAYLAND_DISPLAY set) whose portal offers screen casts; asked once per
// process, since the session does not change under a running app.
bool wayland_screen_portal();

}  // namespace quorvane::commands
