/*
 * Builds the record whose start hook puts the tool dispatcher behind a local server and whose stop
 * hook shuts that server down. A request to /mcp passes through handle_jsonrpc to call_mcp_tool.
 * Both hooks capture one Running holder, which is how stop reaches the server that start created.
 */
#include "mcp/subsystem.hpp"

#include <memory>
#include <string_view>

#include "mcp/connect_info.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/local_server.hpp"
#include "mcp/mcp_commands.hpp"
#include "mcp/tool_dispatch.hpp"
#include "runtime/env_port.hpp"
#include "runtime/log.hpp"

namespace quorvane::mcp {

namespace {

// QUORVANE_MCP_PORT, when it names a port (0: any free one); else the fixed port.
std::uint16_t endpoint_port() { return port_from_env("QUORVANE_MCP_PORT", kMcpPort); }

struct Running {
  std::unique_ptr<LocalServer> server;
};

}  // namespace

startup::SubsystemRecord subsystem(TaskRuntime& runtime) {
  auto running = std::make_shared<Running>();
  return {
      .name = "mcp",
      .register_commands = register_mcp_commands,
      .start =
          [running, &runtime](startup::StartContext& context) {
            // ToolContext holds references, so the app and the runtime must outlive the server's
            // handlers.
            auto tools = std::make_shared<ToolContext>(ToolContext{context.app, runtime});
            ToolCaller call = [tools](const std::string& name, const nlohmann::json& arguments) {
              return call_mcp_tool(*tools, name, arguments);
            };
            Routes routes;
            routes.emplace("/mcp", [call](const LocalRequest& request) { return handle_jsonrpc(call, request); });
            // Copied once, here: LocalRoutes must already be managed state when this hook runs.
            if (auto extra = context.app.state().get<LocalRoutes>()) routes.insert(extra->routes.begin(), extra->routes.end());
            running->server = std::make_unique<LocalServer>(std::move(routes), LocalServerOptions{.port = endpoint_port()});
            // A failure is logged; the app runs on without it, and the settings say so.
            auto port = running->server->start();
            // Published after a failed start too, with port 0 standing for no endpoint.
            context.app.state().manage(std::make_shared<McpEndpointPort>(McpEndpointPort{port ? *port : std::uint16_t{0}}));
          },
      .stop =
          [running] {
            // Without an earlier start the holder is still empty.
            if (running->server) running->server->stop();
          },
  };
}

}  // namespace quorvane::mcp
