#include "devtools/subsystem.hpp"

#include <memory>

#include "core/app_state.hpp"
#include "devtools/devtools_commands.hpp"
#include "devtools/extension_routes.hpp"
#include "devtools/log_reader.hpp"
#include "mcp/local_server.hpp"
#include "mcp/tool_services.hpp"
#include "recording/recording_session.hpp"
#include "recording/recording_tools.hpp"

namespace quorvane::devtools {

startup::SubsystemRecord subsystem(Clock& clock) {
  return {
      .name = "devtools",
      .register_commands = register_devtools_commands,
      .register_state =
          [&clock](startup::StartContext& context) {
            auto state = context.app.state().get<core::AppState>();
            if (!state || !state->store) return;
            std::shared_ptr<core::Store> store = state->store;
            auto presence = std::make_shared<ExtensionPresence>(clock);
            context.app.state().manage(presence);

            context.app.state().manage(std::make_shared<mcp::DevtoolsLogs>(mcp::DevtoolsLogs{
                [store](const std::string& media_id, const mcp::DevtoolsLogFilter& filter) {
                  return filter_devtools_log(*store, media_id, filter);
                }}));
            if (auto tools = context.app.state().get<recording::RecordingTools>()) {
              tools->last_extension_poll_ms = [presence] { return presence->last_poll_ms.load(); };
            }
            auto routes = std::make_shared<RouteContext>(RouteContext{
                store, clock, presence,
                [&app = context.app] { return app.state().get<recording::RecordingSession>(); }});
            context.app.state().manage(std::make_shared<mcp::LocalRoutes>(mcp::LocalRoutes{extension_routes(routes)}));
          },
  };
}

}  // namespace quorvane::devtools
