// A Wayland session without the desktop's screen-cast portal: the X server there is XWayland,
// which shows none of the user's Wayland windows, so the sources refuse with that reason, whatever
// $DISPLAY says, and name the portal, not an X display.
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

  auto displays = current_displays();
  ASSERT_FALSE(displays);
  EXPECT_EQ(displays.error(), commands::kNoScreenCastPortal);
  auto windows = current_windows();
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error(), commands::kNoScreenCastPortal);
  auto window = current_window(42);
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error(), commands::kNoScreenCastPortal);

  auto listed = list_displays_reply(false);
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().find("screen-cast portal"), std::string::npos) << listed.error();
  EXPECT_EQ(listed.error().find(":0"), std::string::npos) << listed.error();
}

}  // namespace
}  // namespace quorvane::capture
