#pragma once
// The desktop pieces that need the GTK session: the tray as a StatusNotifierItem (AppIndicator,
// which falls back to an XEmbed icon where no StatusNotifier watcher runs) and the record shortcut (keybinder on X11, the GlobalShortcuts portal on Wayland). AppIndicator reports no left click and no icon
// rectangle, so the popover opens from a menu entry, without an anchor; it shows no tooltip
// either, so the tooltip text goes to the item's title, which hosts show on hover.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/tray.hpp"
#include "runtime/result.hpp"

namespace quorvane::desktop {

inline constexpr const char* kIdleIconName = "quorvane-tray-idle";
inline constexpr const char* kIdleSymbolicIconName = "quorvane-tray-idle-symbolic";
inline constexpr const char* kRecordingIconName = "quorvane-tray-recording";

// Writes the tray images into `folder`: "<name>.png" at 44 x 44 (22 points at scale 2), the glyph
// light inside a dark outline (idle) and green inside it with a red dot at its lower right
// (recording), each seen on light and dark panels alike; and the idle glyph as a symbolic icon
// ("<name>.svg"), which StatusNotifier hosts paint in their panel's own foreground colour.
Status write_tray_icons(const std::filesystem::path& folder);

// On the main thread, after gtk_init. The icons are written to `icon_folder`.
Result<std::unique_ptr<TrayPort>> make_appindicator_tray(const std::filesystem::path& icon_folder,
                                                         std::function<void(std::string)> on_menu);

// Whether a panel shows the tray's icon now: a StatusNotifier host is registered, or an XEmbed
// tray took the icon in and shows it. Main thread.
bool tray_shown();
// An XEmbed tray manager runs: the fallback icon docks with it a moment after it is made, so at
// start-up it counts as a tray. Main thread.
bool xembed_tray_running();

// Super+Shift+R, press only; fails when another program holds the key, or on Wayland when the
// desktop's portal offers no global shortcuts.
Status bind_record_shortcut(std::function<void()> on_press);

}  // namespace quorvane::desktop
