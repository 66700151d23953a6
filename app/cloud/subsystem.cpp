/*
 * Builds the record through which start-up registers the cloud commands and places one shared
 * CloudSetup in the managed state.
 */
#include "cloud/subsystem.hpp"

#include <memory>

#include "cloud/cloud_commands.hpp"
#include "cloud/cloud_setup.hpp"

namespace quorvane::cloud {

startup::SubsystemRecord subsystem(Clock& clock) {
  return {
      .name = "cloud-setup",
      .register_commands = register_cloud_commands,
      .register_state =
          [&clock](startup::StartContext& context) {
            auto setup = std::make_shared<CloudSetup>();
            setup->settings.open_browser = open_in_browser;
            // Only the address is kept, so the clock must outlive the managed setup.
            setup->settings.clock = &clock;
            setup->state = std::make_shared<CfState>(context.dry_run);
            context.app.state().manage(setup);
          },
  };
}

}  // namespace quorvane::cloud
