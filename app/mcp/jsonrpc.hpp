#pragma once
// MCP over plain HTTP, as the client's revision of the transport says: each POST to /mcp carries
// one JSON-RPC 2.0 message (or, in 2025-03-26, a batch of them), and the answer is the response
// body. The revision is the request's MCP-Protocol-Version header, or 2025-03-26 without one; an
// unsupported one is refused 400. A request (a string or integer id) is answered; a
// notification, or a client's response, is accepted with 202 and no body; a message that is
// none of these (another "jsonrpc", an id of null, a fraction or a structure, a method that is
// not a string) is refused with -32600. No event stream, no state between requests:
// "initialize" records nothing and tools may be called without it.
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
// application/json, 400 for an unsupported MCP-Protocol-Version, 413 for a body over the cap, 400
// for an unreadable body or bad JSON (the -32700 envelope), 400 for an invalid message (the
// -32600 envelope) or a batch its revision does not take, 202 without a body when nothing is to
// be answered; otherwise 200 with the JSON-RPC reply (an array of them for a batch, in order; an
// invalid message of a batch gets its -32600 there).
JsonReply handle_jsonrpc(const ToolCaller& call_tool, const LocalRequest& request);

}  // namespace quorvane::mcp
