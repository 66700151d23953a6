#include "commands/library_commands.hpp"

#include <algorithm>
#include <cstdint>

#include "commands/command_state.hpp"
#include "commands/json_forms/library_forms.hpp"
#include "commands/permission_probe.hpp"
#include "commands/relaunch.hpp"
#include "core/library_listing.hpp"

namespace quorvane::commands {

namespace {

// The companion program's fixed loopback port.
constexpr int kSidecarPort = 4319;

Result<std::shared_ptr<core::AppState>> app_state(CommandContext& ctx) { return ctx.state<core::AppState>(); }

template <class T>
Reply reply_or_text(core::CoreResult<T> result, auto&& to_json) {
  if (!result) return fail(result.error().text());
  return to_json(*result);
}

Reply get_media(CommandContext& ctx) {
  auto id = ctx.required<std::string>("id");
  if (!id) return fail(id.error());
  auto state = app_state(ctx);
  if (!state) return fail(state.error());
  return reply_or_text(core::get_media_item(*(*state)->store, *id), [](const auto& item) -> nlohmann::ordered_json {
    if (!item) return nullptr;
    return core::media_item_json(*item);
  });
}

Reply list_media_page(CommandContext& ctx) {
  auto limit = ctx.required<std::uint64_t>("limit");
  if (!limit) return fail(limit.error());
  auto before_created_at = ctx.optional<std::string>("beforeCreatedAt");
  if (!before_created_at) return fail(before_created_at.error());
  auto before_id = ctx.optional<std::string>("beforeId");
  if (!before_id) return fail(before_id.error());
  auto state = app_state(ctx);
  if (!state) return fail(state.error());
  // The store caps the page at kMaxPageSize; clamping first keeps a huge limit in range.
  auto effective = static_cast<std::int64_t>(std::min<std::uint64_t>(*limit, core::kMaxPageSize));
  core::PageCursor cursor{*before_created_at, *before_id};
  return reply_or_text(core::list_media_page(*(*state)->store, effective, cursor), json_forms::media_items_json);
}

template <class Query>
Reply without_arguments(CommandContext& ctx, Query query) {
  auto state = app_state(ctx);
  if (!state) return fail(state.error());
  return query(*(*state)->store);
}

}  // namespace

Reply store_info(const core::AppState& state) {
  auto count = core::media_count(*state.store);
  if (!count) return fail(count.error().text());
  nlohmann::ordered_json out;
  out["db_path"] = state.db_path.string();
  out["media_root"] = state.store->media_root().string();
  out["device_id"] = state.store->device_id();
  out["media_count"] = *count;
  out["sidecar_url"] = fmt::format("http://127.0.0.1:{}/", kSidecarPort);
  return out;
}

Reply list_media(const core::AppState& state) {
  return reply_or_text(core::list_media(*state.store), json_forms::media_items_json);
}

void register_library_commands(Dispatcher& dispatcher) {
  dispatcher.add("store_info", [](CommandContext& ctx) -> Reply {
    auto state = app_state(ctx);
    if (!state) return fail(state.error());
    return store_info(**state);
  });
  dispatcher.add("list_media", [](CommandContext& ctx) -> Reply {
    auto state = app_state(ctx);
    if (!state) return fail(state.error());
    return list_media(**state);
  });
  dispatcher.add("get_media", get_media);
  dispatcher.add("list_media_page", list_media_page);
  dispatcher.add("media_count", [](CommandContext& ctx) -> Reply {
    return without_arguments(ctx, [](core::Store& store) {
      return reply_or_text(core::media_count(store), [](std::int64_t n) { return nlohmann::ordered_json(n); });
    });
  });
  dispatcher.add("list_trashed", [](CommandContext& ctx) -> Reply {
    return without_arguments(ctx, [](core::Store& store) {
      return reply_or_text(core::list_trashed_media(store), json_forms::media_items_json);
    });
  });
  dispatcher.add("trash_count", [](CommandContext& ctx) -> Reply {
    return without_arguments(ctx, [](core::Store& store) {
      return reply_or_text(core::trash_count(store), [](std::uint32_t n) { return nlohmann::ordered_json(n); });
    });
  });
  dispatcher.add("permissions_status", [](CommandContext&) -> Reply {
    PermissionsStatus status = probe_permissions();
    nlohmann::ordered_json out;
    out["screen"] = status.screen;
    out["mic"] = status.mic;
    out["camera"] = status.camera;
    return out;
  });
  dispatcher.add("relaunch_app", [](CommandContext& ctx) -> Reply {
    // The loop ends first so that workers, servers and the store close in order; the program
    // then starts itself again in place (no shell, no text from the environment).
    auto restart = ctx.state<RestartRequest>("restart");
    if (!restart) return fail(restart.error());
    (*restart)->requested = true;
    ctx.app().exit(0);
    return nullptr;
  });
}

}  // namespace quorvane::commands
