#include "commands/library_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "commands/common_args.hpp"
#include "commands/json_forms/library_forms.hpp"
#include "commands/permission_probe.hpp"
#include "commands/relaunch.hpp"
#include "commands/replies.hpp"
#include "core/database_damage.hpp"
#include "core/library_listing.hpp"
#include "runtime/env_port.hpp"

namespace quorvane::commands {

namespace {

// The companion program's fixed loopback port.
constexpr std::uint16_t kSidecarPort = 4319;

struct PageArgs {
  std::uint64_t limit = 0;
  std::optional<std::string> beforeCreatedAt;
  std::optional<std::string> beforeId;
};
const auto& record_reader(std::type_identity<PageArgs>) {
  static const auto reader = RecordReader<PageArgs>("PageArgs")
                                 .field("limit", &PageArgs::limit)
                                 .field("beforeCreatedAt", &PageArgs::beforeCreatedAt)
                                 .field("beforeId", &PageArgs::beforeId);
  return reader;
}

nlohmann::ordered_json number_json(auto n) { return nlohmann::ordered_json(n); }

Reply get_media(CommandContext&, core::Store& store, const IdArgs& args) {
  return reply_or_text(core::get_media_item(store, args.id), [](const auto& item) -> nlohmann::ordered_json {
    if (!item) return nullptr;
    return core::media_item_json(*item);
  });
}

Reply list_media_page(CommandContext&, core::Store& store, const PageArgs& args) {
  // The store caps the page at kMaxPageSize; clamping first keeps a huge limit in range.
  auto effective = static_cast<std::int64_t>(std::min<std::uint64_t>(args.limit, core::kMaxPageSize));
  core::PageCursor cursor{args.beforeCreatedAt, args.beforeId};
  return reply_or_text(core::list_media_page(store, effective, cursor), json_forms::media_items_json);
}

// A store listing that takes no arguments.
template <auto query, auto to_json>
Reply listing(CommandContext&, core::Store& store) {
  return reply_or_text(query(store), to_json);
}

Reply app_state_reply(CommandContext& ctx, Reply (*body)(const core::AppState&)) {
  auto state = ctx.state<core::AppState>();
  if (!state) return fail(state.error());
  return body(**state);
}

Reply permissions_status(CommandContext&) {
  PermissionsStatus status = probe_permissions();
  nlohmann::ordered_json out;
  out["screen"] = status.screen;
  out["mic"] = status.mic;
  out["camera"] = status.camera;
  return out;
}

Reply relaunch_app(CommandContext& ctx) {
  // The loop ends first so that workers, servers and the store close in order; the program
  // then starts itself again in place (no shell, no text from the environment).
  auto restart = ctx.state<RestartRequest>("restart");
  if (!restart) return fail(restart.error());
  (*restart)->requested = true;
  ctx.app().exit(0);
  return nullptr;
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
  out["sidecar_url"] = fmt::format("http://127.0.0.1:{}/", port_from_env("QUORVANE_COMPANION_PORT", kSidecarPort));
  return out;
}

// Whether this start found the library folder missing (media_root.txt naming a disk that is not
// mounted), and where new items go meanwhile: the page tells the user once it is up.
Reply library_folder_notice(const core::AppState& state) {
  nlohmann::ordered_json out;
  out["missing"] = state.missing_media_root ? nlohmann::ordered_json(state.missing_media_root->string())
                                            : nlohmann::ordered_json(nullptr);
  out["folder"] = state.store->media_root().string();
  return out;
}

namespace {

// The damage found in app.db this run, if any: the page shows it in place of the library.
Reply database_notice(const core::AppState& state) {
  nlohmann::ordered_json out;
  auto damage = core::database_damage(state.db_path);
  out["damaged"] = damage ? nlohmann::ordered_json(core::damage_message(*damage)) : nlohmann::ordered_json(nullptr);
  out["copy"] = damage && !damage->kept_copy.empty() ? nlohmann::ordered_json(damage->kept_copy.string())
                                                     : nlohmann::ordered_json(nullptr);
  // Told at the start after a repair, since the repair's own reply may be lost to the restart.
  out["repaired"] = nullptr;
  if (state.repaired) {
    const auto& counts = state.repaired->recovered;
    auto& repaired = out["repaired"];
    repaired["items"] = counts ? nlohmann::ordered_json(counts->items) : nlohmann::ordered_json(nullptr);
    repaired["unreadableParts"] = counts ? nlohmann::ordered_json(counts->unreadable_parts) : nlohmann::ordered_json(nullptr);
    repaired["copy"] = state.repaired->damaged_copy.empty() ? nlohmann::ordered_json(nullptr)
                                                            : nlohmann::ordered_json(state.repaired->damaged_copy.string());
  }
  return out;
}

// Rebuilds the library from what recovery reads out of the damaged copy; the rebuilt file takes
// app.db's place as the application starts again, which it does at once.
Reply repair_database(CommandContext& ctx) {
  auto state = ctx.state<core::AppState>();
  if (!state) return fail(state.error());
  auto damage = core::database_damage((*state)->db_path);
  if (!damage) return fail("The library database is not damaged.");
  if (damage->kept_copy.empty()) {
    return fail(fmt::format("No copy of the damaged database could be kept, so there is nothing to repair from: {}",
                            damage->copy_error));
  }
  auto recovered = core::recover_database(damage->kept_copy, core::recovered_name((*state)->db_path));
  if (!recovered) return fail(fmt::format("The library couldn't be repaired: {}", recovered.error()));
  auto restart = ctx.state<RestartRequest>("restart");
  if (!restart) return fail(restart.error());
  (*restart)->requested = true;
  ctx.app().exit(0);
  nlohmann::ordered_json out;
  out["items"] = recovered->items;
  out["unreadableParts"] = recovered->unreadable_parts;
  return out;
}

}  // namespace

Reply list_media(const core::AppState& state) {
  return reply_or_text(core::list_media(*state.store), json_forms::media_items_json);
}

void register_library_commands(Dispatcher& dispatcher) {
  dispatcher.add("store_info", [](CommandContext& ctx) { return app_state_reply(ctx, store_info); });
  dispatcher.add("list_media", [](CommandContext& ctx) { return app_state_reply(ctx, list_media); });
  dispatcher.add("library_folder_notice", [](CommandContext& ctx) { return app_state_reply(ctx, library_folder_notice); });
  dispatcher.add("database_notice", [](CommandContext& ctx) { return app_state_reply(ctx, database_notice); });
  dispatcher.add_blocking("repair_database", repair_database);
  dispatcher.add("get_media", on_store(get_media));
  dispatcher.add("list_media_page", on_store(list_media_page));
  dispatcher.add("media_count", on_store(listing<core::media_count, number_json<std::int64_t>>));
  dispatcher.add("list_trashed", on_store(listing<core::list_trashed_media, json_forms::media_items_json>));
  dispatcher.add("trash_count", on_store(listing<core::trash_count, number_json<std::uint32_t>>));
  dispatcher.add("permissions_status", permissions_status);
  dispatcher.add("relaunch_app", relaunch_app);
}

}  // namespace quorvane::commands
