#pragma once
// Whether an XEmbed system tray (a panel's notification area, trayer, stalonetray, tint2) shows
// the status icon AppIndicator falls back to where no StatusNotifier watcher runs.
//
// Kept apart from the tray itself: it reads the X server through Xlib, whose macros (Status,
// None, ...) must not meet the rest of the tray's code.

namespace quorvane::desktop {

// A tray manager holds the default screen's _NET_SYSTEM_TRAY_S<n> selection. Main thread.
bool xembed_tray_manager_running();

// A tray manager runs and one of this process's embeddable windows (the icon, a GtkPlug) sits
// inside another program's window and is shown there. Main thread.
bool xembed_icon_shown();

}  // namespace quorvane::desktop
