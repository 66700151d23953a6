#include "windowed_platform.hpp"

#include <gtk/gtk.h>

#include "desktop/desktop_gtk.hpp"
#include "shell/gtk_dialogs.hpp"

namespace quorvane {

const WindowedPlatform& linked_windowed_platform() {
  static const WindowedPlatform platform{
      .open_display = [](int* argc, char*** argv) -> bool { return gtk_init_check(argc, argv) != FALSE; },
      .make_shell = [](shell::GtkShellOptions options) -> std::unique_ptr<shell::Shell> {
        return std::make_unique<shell::GtkShell>(std::move(options));
      },
      .make_tray = desktop::make_appindicator_tray,
      .tray_shown = desktop::tray_shown,
      .xembed_tray_running = desktop::xembed_tray_running,
      .bind_record_shortcut = desktop::bind_record_shortcut,
      .show_start_failure = shell::show_start_failure,
  };
  return platform;
}

}  // namespace quorvane

extern "C" __attribute__((visibility("default"))) const quorvane::WindowedPlatform* quorvane_windowed_platform() {
  return &quorvane::linked_windowed_platform();
}
