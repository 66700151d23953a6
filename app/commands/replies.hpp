#pragma once
// What command bodies answer with, in one place: the reply type, the library store of AppState,
// and the few ways a store result becomes a reply (its error text reaches the page unchanged).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "commands/command_context.hpp"
#include "core/app_state.hpp"
#include "core/core_error.hpp"
#include "runtime/result.hpp"
#include "shell/library_events.hpp"

namespace quorvane::commands {

using Reply = Result<nlohmann::ordered_json>;

// The store, or the "state not managed" refusal when start-up has not registered AppState.
inline Result<core::Store*> store_of(CommandContext& ctx) {
  auto state = ctx.state<core::AppState>();
  if (!state) return fail(state.error());
  return (*state)->store.get();
}

// The library store of the running app, for bodies called from outside a command (services other
// subsystems call); an error, not a crash, before start-up has opened it.
inline Result<std::shared_ptr<core::Store>> library_store(shell::Shell& app) {
  auto state = app.state().get<core::AppState>();
  if (!state || !state->store) return fail("the library is not open");
  return state->store;
}

// A body over the library store, `Reply (CommandContext&, core::Store&, const Args&)` or without
// Args, as a body the dispatcher takes: the arguments are read first, then the store is looked up.
template <class Args>
auto on_store(Reply (*body)(CommandContext&, core::Store&, const Args&)) {
  return [body](CommandContext& ctx, const Args& args) -> Reply {
    auto store = store_of(ctx);
    if (!store) return fail(store.error());
    return body(ctx, **store, args);
  };
}
inline auto on_store(Reply (*body)(CommandContext&, core::Store&)) {
  return [body](CommandContext& ctx) -> Reply {
    auto store = store_of(ctx);
    if (!store) return fail(store.error());
    return body(ctx, **store);
  };
}

// A body over one managed state object, `Reply (CommandContext&, const std::shared_ptr<S>&, const
// Args&)` or without Args: the arguments are read first, then the state is looked up ("state not
// managed" until its subsystem registered it).
template <class S, class Args>
auto on_state(Reply (*body)(CommandContext&, const std::shared_ptr<S>&, const Args&)) {
  return [body](CommandContext& ctx, const Args& args) -> Reply {
    auto state = ctx.state<S>();
    if (!state) return fail(state.error());
    return body(ctx, *state, args);
  };
}
template <class S>
auto on_state(Reply (*body)(CommandContext&, const std::shared_ptr<S>&)) {
  return [body](CommandContext& ctx) -> Reply {
    auto state = ctx.state<S>();
    if (!state) return fail(state.error());
    return body(ctx, *state);
  };
}

// Events a long task sends to every window after the command has answered.
inline std::function<void(const std::string&, const nlohmann::json&)> event_sink(CommandContext& ctx) {
  return [&app = ctx.app()](const std::string& name, const nlohmann::json& payload) { (void)app.emit_all(name, payload); };
}

// Null for success, else the status's text.
inline Reply null_or_text(const Status& status) {
  if (!status) return fail(status.error());
  return nullptr;
}

// The store's error text, or the value written by to_json.
template <class T>
Reply reply_or_text(core::CoreResult<T> result, auto&& to_json) {
  if (!result) return fail(result.error().text());
  return to_json(*result);
}

// The store's error text (nothing announced), or "library:changed" with `reason` announced and
// the value written by to_json answered. Announced only once the store has the change.
template <class T>
Reply announced(CommandContext& ctx, std::string_view reason, core::CoreResult<T> result, auto&& to_json) {
  if (!result) return fail(result.error().text());
  shell::emit_library_changed(ctx.app(), reason);
  return to_json(*result);
}

// The same for a change with nothing to answer: null.
inline Reply announced(CommandContext& ctx, std::string_view reason, core::CoreStatus result) {
  if (!result) return fail(result.error().text());
  shell::emit_library_changed(ctx.app(), reason);
  return nullptr;
}

}  // namespace quorvane::commands
