#pragma once
// The ways in that do not go through the library window: the tray, the record shortcut, deep
// links, the main-window fall-back, and the companion server started beside the application.
// The tray host and the shortcut are platform pieces handed in by the caller; headless runs
// leave them empty and get neither.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/companion.hpp"
#include "desktop/tray.hpp"
#include "runtime/result.hpp"
#include "runtime/task_runtime.hpp"
#include "startup/subsystem_record.hpp"

namespace quorvane::desktop {

struct DesktopPlatform {
  // The tray host; the chosen menu ids come back through on_menu on the main thread.
  std::function<Result<std::unique_ptr<TrayPort>>(std::function<void(std::string)> on_menu)> make_tray;
  // Registers Super+Shift+R; on_press runs on the main thread for each press.
  std::function<Status(std::function<void()> on_press)> register_shortcut;
  // The 4 s fall-back that shows the library window the page did not show.
  bool main_window_fallback = false;
  // Whether a panel shows the tray's icon (asked at start-up and at each close of the library
  // window); empty: the library window keeps the shell's own close rule.
  std::function<bool()> tray_host;
  // Whether a tray will show it in a moment (an XEmbed tray the icon is docking with): at
  // start-up that is a tray too.
  std::function<bool()> tray_docking;
  // The companion's folder; none: no companion.
  std::optional<fs::path> companion_folder;
};

// The tray's actions over recording control, the popover and the shell.
TrayActions tray_actions(shell::Shell& app);

startup::SubsystemRecord subsystem(TaskRuntime& runtime, DesktopPlatform platform);

}  // namespace quorvane::desktop
