#pragma once
// Runs one agent tool: finds it by exact name, reads its arguments in its own order (the first
// failing argument ends the call before the body runs), runs its body on the calling thread and
// answers its JSON value (records with object keys in byte order) or a failure text. The calling
// thread is a request thread of the local server, never a worker of the task runtime, so bodies
// that wait for renders, recordings or downloads simply block it.
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/shell.hpp"

namespace quorvane::mcp {

struct ToolContext {
  shell::Shell& app;
  TaskRuntime& runtime;
};

// "unknown tool: {name}" for a name outside the catalogue.
Result<nlohmann::json> call_mcp_tool(ToolContext& ctx, std::string_view name, const nlohmann::json& arguments);

}  // namespace quorvane::mcp
