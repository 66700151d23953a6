#pragma once
// The facts the settings screen shows about reaching the library from AI tools: where the
// separate stdio MCP executable is expected (beside this one) and whether it is there, the
// database and library folder, the two loopback ports, and whether the companion is built.
// It only reports; httpPort is the port the agent endpoint really listens on (0 while it does
// not run), the companion's port is the fixed one.
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "mcp/endpoint_port.hpp"

namespace quorvane::mcp {

inline constexpr std::uint16_t kCompanionPort = 4319;
// The companion's port: the fixed one, or QUORVANE_COMPANION_PORT (tests run instances side by side).
std::uint16_t companion_port();

// The companion program's server entry file in this build's checkout.
std::filesystem::path companion_entry_path();

// {mcpBinPath, mcpBinAvailable, dbPath, mediaRoot, httpPort, hearthsidePort, hearthsideBuilt} in
// this order; `executable` none when the running executable's path is unknown.
nlohmann::ordered_json connect_info_reply(const std::optional<std::filesystem::path>& executable,
                                          const core::AppState& state,
                                          const std::filesystem::path& companion_entry, std::uint16_t http_port);

// The running executable, as the system reports it.
std::optional<std::filesystem::path> running_executable();

}  // namespace quorvane::mcp
