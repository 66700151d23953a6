#pragma once
// The settings screen's commands about AI tools: connect_info, detect_tools, list_tools and
// connect_tool.
namespace quorvane::commands {
class Dispatcher;
}

namespace quorvane::mcp {

void register_mcp_commands(commands::Dispatcher& dispatcher);

}  // namespace quorvane::mcp
