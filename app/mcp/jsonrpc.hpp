#pragma once
// MCP over plain HTTP: each JSON-RPC 2.0 message is one POST to /mcp and its answer is the
// response body. No event stream, no batching, no state between requests: "initialize" records
// nothing and tools may be called without it.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/local_server.hpp"
#include "runtime/result.hpp"

namespace quorvane::mcp {

inline constexpr std::string_view kServerName = "quorvane";
inline constexpr std::string_view kServerVersion = "0.3.1";
// The revision this server speaks when the client asks for one it does not know.
inline constexpr std::string_view kLatestProtocolVersion = "2025-03-26";

// The revisions answered as asked; any other request is answered with the latest.
bool protocol_version_supported(std::string_view version);

// The self-description agents read after "initialize".
std::string_view server_instructions();

// Runs one tool to its end: its JSON value, or the failure text.
using ToolCaller = std::function<Result<nlohmann::json>(const std::string& name, const nlohmann::json& arguments)>;

// The /mcp route: 405 for a method other than POST, 415 for a body that is not declared
// application/json, 413 for a body over the cap, 400 for an unreadable body or bad JSON (the
// -32700 envelope), 202 {} for a notification or a non-object value; otherwise 200 with the
// JSON-RPC reply.
JsonReply handle_jsonrpc(const ToolCaller& call_tool, const LocalRequest& request);

}  // namespace quorvane::mcp
