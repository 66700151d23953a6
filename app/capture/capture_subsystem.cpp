#include "capture/capture_subsystem.hpp"

#include "capture/capture_commands.hpp"
#include "capture/mic_commands.hpp"
#include "commands/dispatcher.hpp"

namespace quorvane::capture {

startup::SubsystemRecord subsystem() {
  return {
      .name = "capture",
      .register_commands =
          [](commands::Dispatcher& dispatcher) {
            register_source_commands(dispatcher);
            register_mic_commands(dispatcher);
          },
  };
}

}  // namespace quorvane::capture
