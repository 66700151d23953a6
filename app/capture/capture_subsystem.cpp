/*
 * Builds the record that plugs capture into the application: one callback registers the source and
 * microphone commands, the other puts the listing functions into the shared state. Neither
 * captures anything, so neither depends on this function's locals.
 */
#include "capture/capture_subsystem.hpp"

#include "capture/capture_commands.hpp"
#include "capture/mic_commands.hpp"
#include "commands/dispatcher.hpp"

#include <memory>

namespace quorvane::capture {

startup::SubsystemRecord subsystem() {
  return {
      .name = "capture",
      .register_commands =
          [](commands::Dispatcher& dispatcher) {
            register_source_commands(dispatcher);
            register_mic_commands(dispatcher);
          },
      .register_state =
          [](startup::StartContext& context) {
            context.app.state().manage(std::make_shared<CaptureSources>(
                CaptureSources{list_displays_reply, list_windows_reply, list_cameras_reply}));
          },
  };
}

}  // namespace quorvane::capture
