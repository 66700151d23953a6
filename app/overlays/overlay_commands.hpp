#pragma once
// The overlay commands: countdown, frame, controls bar, confirm, note pad, camera bubble,
// popover and region selector.
namespace quorvane::commands {
class Dispatcher;
}

namespace quorvane::overlays {

void register_overlay_commands(commands::Dispatcher& dispatcher);

}  // namespace quorvane::overlays
