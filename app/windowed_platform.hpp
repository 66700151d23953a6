#pragma once
// The windowed app's GTK and WebKit half as a table of entry points. The program loads it from
// libquorvane-windowed.so beside the executable only when it opens windows, so a headless start
// never maps the hundred-odd libraries behind GTK and WebKit, whose symbol binding is most of a
// start's time. The module holds only that half's own code: what it calls of the rest is the
// executable's, exported to it, so each piece of state exists once.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/tray.hpp"
#include "runtime/result.hpp"
#include "shell/gtk_shell.hpp"

namespace quorvane {

struct WindowedPlatform {
  // gtk_init_check: false when no display can be opened.
  bool (*open_display)(int* argc, char*** argv) = nullptr;
  std::unique_ptr<shell::Shell> (*make_shell)(shell::GtkShellOptions options) = nullptr;
  // The tray host (AppIndicator), its icons written to icon_folder.
  Result<std::unique_ptr<desktop::TrayPort>> (*make_tray)(const std::filesystem::path& icon_folder,
                                                          std::function<void(std::string)> on_menu) = nullptr;
  // Whether a panel shows the tray's icon now, and whether an XEmbed tray it docks with runs.
  bool (*tray_shown)() = nullptr;
  bool (*xembed_tray_running)() = nullptr;
  Status (*bind_record_shortcut)(std::function<void()> on_press) = nullptr;
  // The reason a windowed start failed, in a message box until the user closes it.
  void (*show_start_failure)(const std::string& reason) = nullptr;
};

// The table over the GTK code linked into this binary: the module's, or a display test's that
// links that code directly.
const WindowedPlatform& linked_windowed_platform();

inline constexpr const char* kWindowedModule = "libquorvane-windowed.so";
// The module's one entry: extern "C" const WindowedPlatform* quorvane_windowed_platform().
inline constexpr const char* kWindowedEntry = "quorvane_windowed_platform";

// Loads the module from the executable's folder, binding every symbol at once so a missing one
// fails here with the loader's text rather than later in a window.
Result<const WindowedPlatform*> load_windowed_platform();

}  // namespace quorvane
