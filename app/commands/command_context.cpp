/*
 * Looks up one argument of a command call by its key.
 */
#include "commands/command_context.hpp"

namespace quorvane::commands {

Result<const nlohmann::json*> CommandContext::find(std::string_view key, bool required) const {
  if (std::holds_alternative<ipc::BytesPayload>(invoke_.payload)) {
    return fail(invalid_args(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                              invoke_.command, key)));
  }
  const auto& value = std::get<strict_json::Document>(invoke_.payload).value;
  if (value.is_object()) {
    auto it = value.find(std::string(key));
    // The pointer leads into the call's own payload and is valid only as long as that is. An
    // explicit JSON null also comes back as a pointer, so the field's decoder handles it.
    if (it != value.end()) return &*it;
  }
  if (required) return fail(invalid_args(key, fmt::format("command {} missing required key {}", invoke_.command, key)));
  return nullptr;
}

}  // namespace quorvane::commands
