#pragma once
// Bringing the library window ("main") forward, and the one-pixel resize that makes a web view
// repaint after it is shown.
#include <string>

#include "shell/shell.hpp"

namespace quorvane::shell {

inline constexpr const char* kMainWindowLabel = "main";

// The library window as the application declares it: created hidden, shown by start-up.
WindowConfig main_window_config();

// Reads the inner size, makes the window one pixel taller, and 16 ms later (from a short-lived
// thread, through the main thread) sets the size it read. Nothing changes if the size can't be
// read; resize errors are ignored.
void nudge_webview_repaint(Shell& app, const std::string& label);

// Shows "main", nudges it and focuses it; does nothing without such a window. Never fails.
void focus_main_window(Shell& app);

// As focus_main_window, and also brings the window back when minimized.
void show_main_window(Shell& app);

}  // namespace quorvane::shell
