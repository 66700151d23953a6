#pragma once
// The last start-up step's own rules: the library window comes forward after 4 s when the page
// has not shown it by then, the record shortcut's registration, and the application menu.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "shell/shell.hpp"

namespace quorvane::desktop {

inline constexpr std::chrono::seconds kMainWindowFallback{4};

// Shows "main" when it exists and is not visible; a failed question or show does nothing.
void show_main_window_fallback(shell::Shell& app);
// Arms the fallback when there is a main window.
void arm_main_window_fallback(shell::Shell& app);

// The application menu's "preferences" item (Settings…): shows and focuses "main" when it
// exists, then tells every window "menu:open-settings". Its "quit" item (Ctrl+Q) quits as the
// other quits do (library_window.hpp). Other ids are ignored.
void on_app_menu_event(shell::Shell& app, const std::string& id);

inline constexpr std::string_view kRecordShortcutLabel = "Super+Shift+R";

// Registers the record shortcut (Super+Shift+R) with `register_shortcut`. Once registered, the
// pages learn its name (window.__QO_GLOBAL_SHORTCUT__) and list it among their keys; a refusal
// is logged, the pages learn its reason (window.__QO_GLOBAL_SHORTCUT_REFUSED__) to tell the user,
// and start-up goes on without it.
void register_record_shortcut(shell::Shell& app, const std::function<Status(std::function<void()>)>& register_shortcut,
                              std::function<void()> on_press);

}  // namespace quorvane::desktop
