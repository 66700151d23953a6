#pragma once
// The 42 agent tools as "tools/list" lists them: name, description and argument schema of each,
// kept as data in tool_catalogue.json and compiled in. Its descriptions are the agents' contract
// (limits, defaults, blocking, replies), so the file is the one place they are written; every
// listing sends the same entries, in the file's order, with object keys in byte order.
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane::mcp {

// The catalogue array (parsed once; the same value on every call).
const nlohmann::json& mcp_tool_list();

// The tool names in catalogue order.
std::span<const std::string_view> mcp_tool_names();

}  // namespace quorvane::mcp
