// A Wayland session without the desktop's screen-cast portal: nothing there shows the user's
// Wayland windows (an XWayland server shows only its X windows), so the sources refuse with that
// reason, whatever $DISPLAY says, and name the portal and what installs it, not an X display.
// XWayland is named only when $DISPLAY is XWayland's.
#include <gtest/gtest.h>

#include <cstdlib>

#include "capture/capture_commands.hpp"
#include "capture/capture_sources.hpp"
#include "commands/screen_portal.hpp"

namespace quorvane::capture {
namespace {

TEST(WaylandWithoutPortal, SourcesRefuseWithTheReason) {
  ::unsetenv("QUORVANE_CAPTURE_SOURCE");
  ::setenv("WAYLAND_DISPLAY", "quorvane-no-such-compositor", 1);
  ::setenv("DISPLAY", ":0", 1);
  // No session bus: no portal answers.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-bus", 1);
  ASSERT_FALSE(commands::wayland_screen_portal());

  // :0 answers nothing here: it is no XWayland.
  const std::string reason = commands::no_screen_cast_portal_reason(false);
  EXPECT_EQ(reason.find("XWayland"), std::string::npos) << reason;
  auto displays = current_displays();
  ASSERT_FALSE(displays);
  EXPECT_EQ(displays.error(), reason);
  auto windows = current_windows();
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error(), reason);
  auto window = current_window(42);
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error(), reason);

  auto listed = list_displays_reply(false);
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().find("screen-cast portal"), std::string::npos) << listed.error();
  EXPECT_EQ(listed.error().find(":0"), std::string::npos) << listed.error();
}

TEST(WaylandWithoutPortal, TheReasonNamesXWaylandOnlyForItsServer) {
  for (const bool xwayland : {false, true}) {
    const std::string reason = commands::no_screen_cast_portal_reason(xwayland);
    EXPECT_TRUE(reason.starts_with("screen recording on Wayland needs the desktop's screen-cast portal")) << reason;
    EXPECT_NE(reason.find("install xdg-desktop-portal with the back end of your desktop"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("the X server here is XWayland") != std::string::npos, xwayland) << reason;
  }
}

}  // namespace
}  // namespace quorvane::capture
