#include "desktop/tray.hpp"

#include "runtime/log.hpp"

namespace quorvane::desktop {

using logging::Area;

Tray::Tray(shell::Shell& app, TaskRuntime& runtime, std::unique_ptr<TrayPort> port, TrayActions actions)
    : app_(app), runtime_(runtime), port_(std::move(port)), actions_(std::move(actions)) {}

Status Tray::build() {
  if (auto menu = port_->set_menu(build_tray(false, false)); !menu) return menu;
  if (auto icon = port_->set_icon(TrayImage::Idle, true); !icon) return icon;
  return port_->set_tooltip(tray_tooltip({}));
}

void Tray::update_tray_state(const TrayPhase& phase) {
  (void)port_->set_menu(build_tray(phase.recording, phase.paused));
  const TrayImage image = tray_image(phase);
  (void)port_->set_icon(image, tray_image_is_template(image));
  (void)port_->set_tooltip(tray_tooltip(phase));
}

void Tray::run_action(const std::function<Status()>& body, std::string_view what) {
  // A recording start waits through its countdown: the blocking pool, not the workers.
  runtime_.spawn_blocking([body, what = std::string(what)] {
    Status done = body ? body() : fail("not available");
    if (!done) logging::log(Area::App, "tray {} failed: {}", what, done.error());
  });
}

void Tray::on_menu_event(std::string_view id) {
  if (id == "record-fullscreen") {
    run_action(actions_.capture_start, "record");
  } else if (id == "record-window" || id == "record-region") {
    const bool region = id == "record-region";
    if (actions_.show_popover) actions_.show_popover();
    // Keys in byte order: autostart, mode.
    (void)app_.emit_to("popover", "popover:set-mode", {{"autostart", region}, {"mode", region ? "region" : "window"}});
  } else if (id == "pause") {
    run_action(actions_.capture_pause, "pause");
  } else if (id == "resume") {
    run_action(actions_.capture_resume, "resume");
  } else if (id == "stop") {
    run_action(actions_.capture_stop, "stop");
  } else if (id == "open-library") {
    if (actions_.focus_main) actions_.focus_main();
  } else if (id == "quit") {
    if (actions_.quit) actions_.quit();
  }
}

}  // namespace quorvane::desktop
