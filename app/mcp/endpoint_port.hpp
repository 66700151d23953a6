#pragma once
// Where the agent endpoint can be reached: the managed record of the port it really listens on
// (set once it has started; QUORVANE_MCP_PORT may have asked for any free port), and the URL that
// every reply and every AI tool's settings entry names. Header-only, so that the cloud set-up can
// name the same URL without the endpoint's code.
#include <cstdint>
#include <memory>
#include <string>

namespace quorvane::mcp {

inline constexpr std::uint16_t kMcpPort = 4320;

// Managed state: the port the agent endpoint listens on, once it has started (0: it does not run).
struct McpEndpointPort {
  std::uint16_t port = 0;
};

// "http://127.0.0.1:<port>/mcp" on the port the endpoint listens on; while it does not run, the
// fixed port, where it is served by default.
inline std::string mcp_endpoint_url(std::uint16_t listening) {
  return "http://127.0.0.1:" + std::to_string(listening != 0 ? listening : kMcpPort) + "/mcp";
}
inline std::string mcp_endpoint_url(const std::shared_ptr<McpEndpointPort>& endpoint) {
  return mcp_endpoint_url(endpoint ? endpoint->port : std::uint16_t{0});
}

}  // namespace quorvane::mcp
