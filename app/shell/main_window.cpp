#include "shell/main_window.hpp"

#include <chrono>

namespace quorvane::shell {

WindowConfig main_window_config() {
  WindowConfig config;
  config.label = kMainWindowLabel;
  config.title = "quorvane";
  config.width = 1348;
  config.height = 850;
  // A tiling desktop gives the window the width of its tile whatever it asks for, and a page laid
  // out wider than that is cut off at the edge; the page fits down to this width.
  config.min_width = 360;
  config.min_height = 600;
  config.visible = false;
  return config;
}

void nudge_webview_repaint(Shell& app, const std::string& label) {
  auto size = app.inner_size(label);
  if (!size) return;
  (void)app.set_inner_size(label, {size->width, size->height + 1});
  WindowSize original = *size;
  app.post_main_after(std::chrono::milliseconds(16),
                      [&app, label, original] { (void)app.set_inner_size(label, original); });
}

void focus_main_window(Shell& app) {
  if (!app.has_window(kMainWindowLabel)) return;
  (void)app.show(kMainWindowLabel);
  nudge_webview_repaint(app, kMainWindowLabel);
  (void)app.set_focus(kMainWindowLabel);
}

void show_main_window(Shell& app) {
  if (!app.has_window(kMainWindowLabel)) return;
  (void)app.show(kMainWindowLabel);
  (void)app.unminimize(kMainWindowLabel);
  nudge_webview_repaint(app, kMainWindowLabel);
  (void)app.set_focus(kMainWindowLabel);
}

}  // namespace quorvane::shell
