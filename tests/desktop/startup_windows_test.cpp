// The start-up rules of the desktop: the library window's fall-back and the shortcut that
// another program may hold.
#include <gtest/gtest.h>

#include "desktop/startup_windows.hpp"
#include "shell/headless_shell.hpp"
#include "shell/main_window.hpp"
#include "support/log_capture.hpp"

namespace quorvane::desktop {
namespace {

TEST(StartupWindows, FallbackShowsOnlyAMainWindowThePageDidNotShow) {
  shell::HeadlessShell hidden;
  ASSERT_TRUE(hidden.create_window(shell::main_window_config()));
  show_main_window_fallback(hidden);
  EXPECT_TRUE(hidden.window("main")->visible);

  // Shown by the page already: nothing more (no second show, no focus).
  shell::HeadlessShell shown;
  ASSERT_TRUE(shown.create_window(shell::main_window_config()));
  ASSERT_TRUE(shown.show("main"));
  show_main_window_fallback(shown);
  EXPECT_TRUE(shown.window("main")->visible);

  // Closed before the fall-back woke: the question fails and nothing happens.
  shell::HeadlessShell closed;
  ASSERT_TRUE(closed.create_window(shell::main_window_config()));
  ASSERT_TRUE(closed.close("main"));
  show_main_window_fallback(closed);
  EXPECT_FALSE(closed.has_window("main"));
}

TEST(StartupWindows, AShortcutHeldElsewhereIsLoggedAndStartUpGoesOn) {
  testing::LogCapture log;
  int pressed = 0;
  shell::HeadlessShell app;
  register_record_shortcut(app, [](std::function<void()>) -> Status { return fail("Super+Shift+R is held by another program"); },
                           [&] { ++pressed; });
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "quorvane: Super+Shift+R global shortcut not registered: Super+Shift+R is held by another program"}));
  EXPECT_EQ(app.page_globals_script(), R"(window.__QO_GLOBAL_SHORTCUT_REFUSED__="Super+Shift+R is held by another program";)")
      << "the pages name no shortcut that is not there, and say why";

  std::function<void()> registered;
  shell::HeadlessShell bound;
  register_record_shortcut(
      bound,
      [&](std::function<void()> on_press) -> Status {
        registered = std::move(on_press);
        return {};
      },
      [&] { ++pressed; });
  ASSERT_TRUE(registered);
  registered();
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(log.texts().size(), 1u);
  EXPECT_EQ(bound.page_globals_script(), R"(window.__QO_GLOBAL_SHORTCUT__="Super+Shift+R";)");
}

TEST(StartupWindows, SettingsItemShowsTheLibraryAndAsksItForSettings) {
  shell::HeadlessShell app;
  ASSERT_TRUE(app.create_window(shell::main_window_config()));
  on_app_menu_event(app, "about");
  EXPECT_FALSE(app.window("main")->visible);
  on_app_menu_event(app, "preferences");
  EXPECT_TRUE(app.window("main")->visible);
  EXPECT_TRUE(app.window("main")->focused);

  // Without a main window the page-side event still goes out.
  shell::HeadlessShell closed;
  on_app_menu_event(closed, "preferences");
  for (auto* shell : {&app, &closed}) {
    auto events = shell->delivered_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "menu:open-settings");
    EXPECT_EQ(events[0].label, "");
    EXPECT_EQ(events[0].payload_json, "null");
  }
}

}  // namespace
}  // namespace quorvane::desktop
