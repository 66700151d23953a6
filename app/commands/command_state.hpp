#pragma once
// What most command bodies start from: their reply type and the library store of AppState.
#include <nlohmann/json.hpp>

#include "commands/command_context.hpp"
#include "core/app_state.hpp"
#include "runtime/result.hpp"

namespace quorvane::commands {

using Reply = Result<nlohmann::ordered_json>;

// The store, or the "state not managed" refusal when start-up has not registered AppState.
inline Result<core::Store*> store_of(CommandContext& ctx) {
  auto state = ctx.state<core::AppState>();
  if (!state) return fail(state.error());
  return (*state)->store.get();
}

}  // namespace quorvane::commands
