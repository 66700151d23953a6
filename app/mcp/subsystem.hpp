#pragma once
// The MCP subsystem's record: the AI tool commands, and at start-up the local endpoint for AI
// agents on 127.0.0.1:4320 (QUORVANE_MCP_PORT overrides the port; 0 takes any free one), served
// on threads of its own until the app quits. A port that cannot be bound is logged and the app
// runs on without the endpoint.
#include "runtime/task_runtime.hpp"
#include "startup/subsystem_record.hpp"

namespace quorvane::mcp {

startup::SubsystemRecord subsystem(TaskRuntime& runtime);

}  // namespace quorvane::mcp
