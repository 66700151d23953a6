#include "mcp/mcp_commands.hpp"

#include <cstdlib>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/replies.hpp"
#include "mcp/ai_tools.hpp"
#include "mcp/connect_info.hpp"
#include "runtime/text.hpp"
#include "runtime/xdg_dirs.hpp"

namespace quorvane::mcp {

namespace {

using commands::CommandContext;
using commands::Reply;
using Json = nlohmann::ordered_json;

struct ConnectToolArgs {
  std::string tool;
};
const auto& record_reader(std::type_identity<ConnectToolArgs>) {
  static const auto reader = RecordReader<ConnectToolArgs>("ConnectToolArgs").field("tool", &ConnectToolArgs::tool);
  return reader;
}

Result<std::filesystem::path> home_folder() {
  auto home = xdg::home_dir();
  if (!home) return fail("couldn't find your home folder: neither HOME nor the user's account names one");
  return *home;
}

// Read at each call, so a demo can be switched on without a restart.
bool dry_run() {
  const char* value = std::getenv("QUORVANE_DRY_RUN");
  return value != nullptr && is_valid_utf8(value);
}

Reply connect_info(CommandContext& ctx) {
  auto state = ctx.state<core::AppState>();
  if (!state) return fail(state.error());
  auto endpoint = ctx.app().state().get<McpEndpointPort>();
  return connect_info_reply(running_executable(), **state, companion_entry_path(), endpoint ? endpoint->port : 0);
}

Reply detect_tools(CommandContext&) {
  auto home = home_folder();
  if (!home) return fail(home.error());
  auto state_of = [&](std::string_view key) {
    const AiTool* tool = find_ai_tool(key);
    return json_forms::tool_state_name(tool ? ai_tool_status(*tool, *home) : json_forms::ToolState::Missing);
  };
  Json out;
  out["claudeCode"] = state_of("claude-code");
  out["cursor"] = state_of("cursor");
  out["claudeDesktop"] = state_of("claude-desktop");
  return out;
}

Reply list_tools(CommandContext&) {
  auto home = home_folder();
  if (!home) return fail(home.error());
  Json out = Json::array();
  for (const auto& tool : ai_tool_catalogue()) {
    Json row;
    row["id"] = tool.key;
    row["name"] = tool.name;
    row["state"] = json_forms::tool_state_name(ai_tool_status(tool, *home));
    row["auto"] = tool.kind != ConnectKind::CopyOnly;
    out.push_back(std::move(row));
  }
  return out;
}

Reply connect_tool(CommandContext& ctx, const ConnectToolArgs& args) {
  if (dry_run()) return "(demo) no changes written";
  const AiTool* tool = find_ai_tool(args.tool);
  if (tool == nullptr) return fail("unknown tool: " + args.tool);
  auto home = home_folder();
  if (!home) return fail(home.error());
  std::filesystem::path npx;
  if (tool->kind == ConnectKind::ClaudeDesktop) {
    auto found = find_npx();
    if (!found) return fail(found.error());
    npx = *found;
  }
  auto written = connect_ai_tool(*tool, *home, npx, mcp_endpoint_url(ctx.app().state().get<McpEndpointPort>()));
  if (!written) return fail(written.error());
  return written->string();
}

}  // namespace

void register_mcp_commands(commands::Dispatcher& dispatcher) {
  dispatcher.add("connect_info", connect_info);
  dispatcher.add("detect_tools", detect_tools);
  dispatcher.add("list_tools", list_tools);
  dispatcher.add("connect_tool", connect_tool);
}

}  // namespace quorvane::mcp
