#pragma once
// The desktop pieces that need the GTK session: the tray as a StatusNotifierItem (AppIndicator)
// and the record shortcut (keybinder on X11, the GlobalShortcuts portal on Wayland). AppIndicator reports no left click and no icon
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
inline constexpr const char* kRecordingIconName = "quorvane-tray-recording";

// Draws the two 44 x 44 tray images into `folder` as "<name>.png": the glyph in black on
// transparent (idle) and in green with a red dot at its lower right (recording).
Status write_tray_icons(const std::filesystem::path& folder);

// On the main thread, after gtk_init. The icons are written to `icon_folder`.
Result<std::unique_ptr<TrayPort>> make_appindicator_tray(const std::filesystem::path& icon_folder,
                                                         std::function<void(std::string)> on_menu);

// Super+Shift+R, press only; fails when another program holds the key, or on Wayland when the
// desktop's portal offers no global shortcuts.
Status bind_record_shortcut(std::function<void()> on_press);

}  // namespace quorvane::desktop
