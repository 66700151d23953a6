#pragma once
// The library window's close button and the application's quit, on every desktop.
//
// With a tray host on the session bus the tray stays as the way back, so the close button only
// hides the window; every "Open library", deep link, clip link and second launch shows it again.
// Without one nothing would bring a hidden window back, so the close button quits.
//
// A quit while a recording runs asks first, in the library window ("app:confirm-quit"); once
// confirmed the recording is stopped and lands in the library as any stop does, then the
// application exits. The quits of the windows go through here: the close button without a tray,
// Ctrl+Q and the application menu, the popover and the palette (the command quit_app). The
// tray's own Quit exits at once, as signals do; a recording cut so is recovered at the next start.
#include <functional>

#include "commands/dispatcher.hpp"
#include "runtime/result.hpp"
#include "shell/shell.hpp"

namespace quorvane::desktop {

// Whether a StatusNotifier host (a panel that shows tray items) is registered with the watcher
// on the session bus. False without a bus or a watcher; asks at most for a second.
bool status_notifier_host_registered();

struct LibraryWindowRules {
  // Asked at each close: whether a tray shows the application's item.
  std::function<bool()> tray_host = status_notifier_host_registered;
};

// A recording is live (also while it starts or is paused).
bool recording_live(shell::Shell& app);

// Quits at once when no recording runs; otherwise shows the library window and asks there.
// Answers whether the application is quitting. Main thread or any.
bool request_quit(shell::Shell& app);

// Stops the live recording as a stop does (its item lands in the library), then exits. A stop
// that fails is logged and the quit goes on: its files stay for the next launch's recovery.
void stop_and_quit(shell::Shell& app);

// Installs the close rule on the library window ("main"). Main thread.
void install_library_window_close(shell::Shell& app, LibraryWindowRules rules);

// quit_app {confirmed?: boolean} -> {quitting: boolean}.
void register_quit_command(commands::Dispatcher& dispatcher);

}  // namespace quorvane::desktop
