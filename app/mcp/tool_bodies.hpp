#pragma once
// What the tool groups share: the body table each group offers the dispatcher, the value form of
// records, acknowledgements, and the lookups of the store and of other subsystems' services.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/core_error.hpp"
#include "mcp/tool_dispatch.hpp"
#include "runtime/result.hpp"

namespace quorvane::mcp {

using Json = nlohmann::json;
using ToolOutcome = Result<Json>;
using ToolBody = ToolOutcome (*)(ToolContext&, const Json& arguments);

struct ToolEntry {
  std::string_view name;
  ToolBody body;
};

// The groups, each in catalogue order.
std::span<const ToolEntry> library_tools();     // library, sharing and link imports
std::span<const ToolEntry> recording_tools();   // recorder and live notes
std::span<const ToolEntry> transcript_tools();  // transcripts, search, notes, DevTools logs
std::span<const ToolEntry> scene_editor_tools();

// A record in the value form: the same members, object keys in byte order.
inline Json value_of(const nlohmann::ordered_json& record) { return Json(record); }

inline ToolOutcome value_or_text(const Result<nlohmann::ordered_json>& record) {
  if (!record) return fail(record.error());
  return value_of(*record);
}

// {"<key>": true}
inline Json acknowledged(std::string_view key) { return Json{{key, true}}; }

inline ToolOutcome acknowledged_or_text(const Status& status, std::string_view key) {
  if (!status) return fail(status.error());
  return acknowledged(key);
}

inline ToolOutcome acknowledged_or_text(const core::CoreStatus& status, std::string_view key) {
  if (!status) return fail(status.error().text());
  return acknowledged(key);
}

inline Result<std::shared_ptr<core::AppState>> app_state(ToolContext& ctx) {
  auto state = ctx.app.state().get<core::AppState>();
  if (!state || !state->store) return fail("the library is not open");
  return state;
}

// A tool over one library item: its media id (read first, so its refusal comes before any other)
// and the library.
struct ItemRequest {
  std::string id;
  std::shared_ptr<core::AppState> state;
  core::Store& store() const { return *state->store; }
};

Result<ItemRequest> item_request(ToolContext& ctx, const Json& arguments);

// The service a subsystem registers once it is built.
template <class Service>
Result<std::shared_ptr<Service>> tool_service(ToolContext& ctx, std::string_view tool) {
  auto service = ctx.app.state().get<Service>();
  if (!service) return fail(fmt::format("{} is not available in this build", tool));
  return service;
}

}  // namespace quorvane::mcp
