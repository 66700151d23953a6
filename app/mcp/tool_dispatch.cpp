#include "mcp/tool_dispatch.hpp"

#include <stdexcept>
#include <string>
#include <unordered_map>

#include "mcp/tool_bodies.hpp"
#include "mcp/tool_arguments.hpp"
#include "mcp/tool_catalogue.hpp"

namespace quorvane::mcp {

namespace {

// Every catalogue tool has exactly one body; a mismatch is a programming error caught at the
// first call (and by the tests).
std::unordered_map<std::string_view, ToolBody> build_table() {
  std::unordered_map<std::string_view, ToolBody> table;
  for (auto group : {library_tools(), recording_tools(), transcript_tools(), scene_editor_tools()}) {
    for (const auto& entry : group) {
      if (!table.emplace(entry.name, entry.body).second) {
        throw std::logic_error("tool body registered twice: " + std::string(entry.name));
      }
    }
  }
  const auto names = mcp_tool_names();
  if (table.size() != names.size()) throw std::logic_error("tool bodies and catalogue differ in number");
  for (auto name : names) {
    if (!table.contains(name)) throw std::logic_error("catalogue tool without a body: " + std::string(name));
  }
  return table;
}

const std::unordered_map<std::string_view, ToolBody>& tool_table() {
  static const auto table = build_table();
  return table;
}

}  // namespace

Result<ItemRequest> item_request(ToolContext& ctx, const Json& arguments) {
  auto id = media_id_argument(arguments);
  if (!id) return fail(id.error());
  auto state = app_state(ctx);
  if (!state) return fail(state.error());
  return ItemRequest{std::move(*id), std::move(*state)};
}

Result<nlohmann::json> call_mcp_tool(ToolContext& ctx, std::string_view name, const nlohmann::json& arguments) {
  const auto& table = tool_table();
  auto found = table.find(name);
  if (found == table.end()) return fail(fmt::format("unknown tool: {}", name));
  try {
    return found->second(ctx, arguments);
  } catch (const std::exception& error) {
    // A body that throws must not take the request thread (and the process) with it.
    return fail(fmt::format("{} failed: {}", name, error.what()));
  }
}

}  // namespace quorvane::mcp
