/*
 * Binds the share and settings commands to the functions that do the work. Each handler takes the
 * store and, where needed, decoded arguments, calls one share function, and turns its result into
 * a reply through a JSON formatter or an error text. Handlers that touch other people's links also
 * pass a host resolver, taken from the app's managed state. The handlers keep no state of their
 * own between calls; register_share_commands ties them to their command names.
 */
#include "share/share_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "commands/common_args.hpp"
#include "commands/json_forms/settings_forms.hpp"
#include "commands/replies.hpp"
#include "core/media_item.hpp"
#include "share/received_links.hpp"
#include "share/share_media.hpp"
#include "share/share_offload.hpp"
#include "share/share_settings.hpp"
#include "share/share_stop.hpp"
#include "shell/library_events.hpp"

namespace quorvane::share {

namespace {

using commands::CommandContext;
using commands::IdArgs;
using commands::Reply;

// The member names match the "ttlDays" and "id" keys that callers send, hence the camel case.
struct ShareMediaArgs {
  std::string id;
  std::optional<std::int64_t> ttlDays;
};
// The parameter carries no data; its type alone selects the overload. The reader is built on the
// first call and lives until the program ends, so returning a reference to it is valid.
const auto& record_reader(std::type_identity<ShareMediaArgs>) {
  static const auto reader = RecordReader<ShareMediaArgs>("ShareMediaArgs")
                                 .field("id", &ShareMediaArgs::id)
                                 .field("ttlDays", &ShareMediaArgs::ttlDays);
  return reader;
}

struct UrlArgs {
  std::string url;
};
const auto& record_reader(std::type_identity<UrlArgs>) {
  static const auto reader = RecordReader<UrlArgs>("UrlArgs").field("url", &UrlArgs::url);
  return reader;
}

// The whole settings record sits under one "settings" key, not spread over the top level of the
// arguments.
struct SaveSettingsArgs {
  Settings settings;
};
const auto& record_reader(std::type_identity<SaveSettingsArgs>) {
  static const auto reader =
      RecordReader<SaveSettingsArgs>("SaveSettingsArgs").field("settings", &SaveSettingsArgs::settings);
  return reader;
}

// Uses the registered ShareNetwork when there is one, so replacing that state changes name lookup
// for all four link commands. Without it, the system resolver serves, which is also ShareNetwork's
// own default. The resolver is returned by value and does not depend on the state handle living
// on.
HostResolver resolver_of(CommandContext& ctx) {
  auto network = ctx.app().state().get<ShareNetwork>();
  return network ? network->resolver : system_resolver();
}

// Success formatter for the commands that answer with a media item; info_json does the same for
// those that answer with a share.
nlohmann::ordered_json item_json(const core::MediaItem& item) { return core::media_item_json(item); }
nlohmann::ordered_json info_json(const ShareInfo& info) { return share_info_json(info); }

// The command's "ttlDays" absent or null keeps the share until it is revoked.
Reply share_media_command(CommandContext& ctx, core::Store& store, const ShareMediaArgs& args) {
  // An explicit 0 cannot be told apart from an absent value here. Other numbers, negative ones
  // included, are passed on unchanged, so this handler does no range check.
  return commands::reply_or_text(share_media(ctx.app(), store, args.id, args.ttlDays.value_or(0)), info_json);
}

Reply revoke_share(CommandContext& ctx, core::Store& store, const IdArgs& args) {
  return commands::reply_or_text(revoke_media_share(ctx.app(), store, args.id), info_json);
}

Reply list_shares_command(CommandContext&, core::Store& store) {
  return commands::reply_or_text(list_shares(store), [](const std::vector<ShareInfo>& list) {
    // Starts as an explicit array: a default-constructed JSON value is null, and an empty list
    // would then be answered with null instead of [].
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& info : list) out.push_back(share_info_json(info));
    return out;
  });
}

// Goes through `announced` with a reason text, as do the keep-local and offload handlers, while
// the other handlers reply without one. The link is passed on as received, with no check at this
// level.
Reply add_shared_link_command(CommandContext& ctx, core::Store& store, const UrlArgs& args) {
  return commands::announced(ctx, "shared-import", add_shared_link(store, args.url, resolver_of(ctx)), item_json);
}

Reply fetch_shared_bytes_command(CommandContext& ctx, core::Store& store, const IdArgs& args) {
  return commands::announced(ctx, "keep-local", fetch_shared_bytes(store, args.id, resolver_of(ctx)), item_json);
}

// Needs the resolver although it concerns a local copy, because offload_local_copy takes one as
// fetch_shared_bytes does.
Reply offload_media(CommandContext& ctx, core::Store& store, const IdArgs& args) {
  return commands::announced(ctx, "offload", offload_local_copy(store, args.id, resolver_of(ctx)), item_json);
}

// A false result is still a successful reply carrying false; only a failed check is answered with
// an error text.
Reply check_shared_alive_command(CommandContext& ctx, core::Store& store, const IdArgs& args) {
  return commands::reply_or_text(check_shared_alive(store, args.id, resolver_of(ctx)),
                                 [](bool alive) { return nlohmann::ordered_json(alive); });
}

Reply get_settings(CommandContext&, core::Store& store) {
  return commands::reply_or_text(load_settings_for_page(store), json_forms::settings_json);
}

Reply save_settings(CommandContext&, core::Store& store, const SaveSettingsArgs& args) {
  // Only the error's text reaches the caller, not its kind. Success has no value to report, so the
  // reply is null.
  auto stored = store_settings_from_page(store, args.settings);
  if (!stored) return fail(stored.error().text());
  return nullptr;
}

}  // namespace

// The strings are the names callers use, so renaming a handler is free but changing a string
// breaks its callers. on_store accepts handlers with and without an arguments parameter.
void register_share_commands(commands::Dispatcher& dispatcher) {
  using commands::on_store;
  dispatcher.add("share_media", on_store(share_media_command));
  dispatcher.add_blocking("revoke_share", on_store(revoke_share));
  dispatcher.add_blocking("list_shares", on_store(list_shares_command));
  dispatcher.add_blocking("add_shared_link", on_store(add_shared_link_command));
  dispatcher.add_blocking("fetch_shared_bytes", on_store(fetch_shared_bytes_command));
  dispatcher.add_blocking("offload_media", on_store(offload_media));
  dispatcher.add_blocking("check_shared_alive", on_store(check_shared_alive_command));
  dispatcher.add("get_settings", on_store(get_settings));
  dispatcher.add("save_settings", on_store(save_settings));
}

}  // namespace quorvane::share
