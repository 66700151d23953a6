#include "desktop/startup_windows.hpp"

#include "desktop/library_window.hpp"
#include "runtime/log.hpp"
#include "shell/main_window.hpp"

namespace quorvane::desktop {

void show_main_window_fallback(shell::Shell& app) {
  auto visible = app.is_visible(shell::kMainWindowLabel);
  if (!visible || *visible) return;
  (void)app.show(shell::kMainWindowLabel);
}

void arm_main_window_fallback(shell::Shell& app) {
  if (!app.has_window(shell::kMainWindowLabel)) return;
  app.post_main_after(kMainWindowFallback, [&app] { show_main_window_fallback(app); });
}

void on_app_menu_event(shell::Shell& app, const std::string& id) {
  if (id == "quit") {
    request_quit(app);
    return;
  }
  if (id != "preferences") return;
  if (app.has_window(shell::kMainWindowLabel)) {
    (void)app.show(shell::kMainWindowLabel);
    (void)app.set_focus(shell::kMainWindowLabel);
  }
  (void)app.emit_all("menu:open-settings", nullptr);
}

void register_record_shortcut(shell::Shell& app, const std::function<Status(std::function<void()>)>& register_shortcut,
                              std::function<void()> on_press) {
  if (!register_shortcut) return;
  if (auto registered = register_shortcut(std::move(on_press)); !registered) {
    logging::log(logging::Area::Tasks, "{} global shortcut not registered: {}", kRecordShortcutLabel, registered.error());
    // The pages say so where they would name the shortcut, with the other ways to the recorder.
    app.set_page_global("__QO_GLOBAL_SHORTCUT_REFUSED__", registered.error());
    return;
  }
  app.set_page_global("__QO_GLOBAL_SHORTCUT__", std::string(kRecordShortcutLabel));
}

}  // namespace quorvane::desktop
