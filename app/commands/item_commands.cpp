#include "commands/item_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_state.hpp"
#include "commands/json_forms/library_forms.hpp"
#include "core/app_state.hpp"
#include "core/media_naming.hpp"
#include "library/item_lifecycle.hpp"
#include "library/media_import.hpp"
#include "shell/library_events.hpp"

namespace quorvane::commands {

namespace {

Reply null_or_text(const Status& status) {
  if (!status) return fail(status.error());
  return nullptr;
}

Reply rename_media(CommandContext& ctx) {
  auto id = ctx.required<std::string>("id");
  if (!id) return fail(id.error());
  auto title = ctx.required<std::string>("title");
  if (!title) return fail(title.error());
  auto store = store_of(ctx);
  if (!store) return fail(store.error());
  auto item = core::rename_media_item(**store, *id, *title);
  if (!item) return fail(item.error().text());
  shell::emit_library_changed(ctx.app(), "rename");
  return core::media_item_json(*item);
}

// The commands that take only the item's id and answer null or the body's text.
template <class Body>
CommandBody by_id(Body body) {
  return [body](CommandContext& ctx) -> Reply {
    auto id = ctx.required<std::string>("id");
    if (!id) return fail(id.error());
    auto store = store_of(ctx);
    if (!store) return fail(store.error());
    return body(ctx, **store, *id);
  };
}

Reply play_media(CommandContext& ctx) {
  auto id = ctx.required<std::string>("id");
  if (!id) return fail(id.error());
  auto at_ms = ctx.optional<std::uint64_t>("atMs");
  if (!at_ms) return fail(at_ms.error());
  library::play_media(ctx.app(), *id, *at_ms);
  return nullptr;
}

Reply empty_trash(CommandContext& ctx) {
  auto store = store_of(ctx);
  if (!store) return fail(store.error());
  auto report = library::purge_trash(ctx.app(), **store);
  if (!report) return fail(report.error());
  return library::empty_trash_report_json(*report);
}

Reply import_media(CommandContext& ctx) {
  auto paths = ctx.required<std::vector<std::string>>("paths");
  if (!paths) return fail(paths.error());
  auto store = store_of(ctx);
  if (!store) return fail(store.error());
  // The hand-off to transcription is a task of its own; the reply does not wait for it.
  auto items = library::import_media_paths(ctx.app(), **store, ctx.runtime(),
                                           ctx.app().state().get<library::TranscriptionService>(), *paths);
  return json_forms::media_items_json(items);
}

}  // namespace

void register_item_commands(Dispatcher& dispatcher) {
  dispatcher.add("rename_media", rename_media);
  dispatcher.add("trash_media", by_id([](CommandContext& ctx, core::Store& store, const std::string& id) {
                   return null_or_text(library::trash_media(ctx.app(), store, id));
                 }));
  dispatcher.add("restore_media", by_id([](CommandContext& ctx, core::Store& store, const std::string& id) {
                   return null_or_text(library::restore_media(ctx.app(), store, id));
                 }));
  dispatcher.add("reveal_media", by_id([](CommandContext&, core::Store& store, const std::string& id) {
                   return null_or_text(library::reveal_media(store, id));
                 }));
  dispatcher.add("play_media", play_media);

  dispatcher.add_blocking("delete_media_forever", by_id([](CommandContext& ctx, core::Store& store, const std::string& id) {
                            return null_or_text(library::delete_media_and_notify(ctx.app(), store, id));
                          }));
  dispatcher.add_blocking("empty_trash", empty_trash);
  dispatcher.add_blocking("export_media", by_id([](CommandContext&, core::Store& store, const std::string& id) -> Reply {
                            auto destination = library::export_media(store, id);
                            if (!destination) return fail(destination.error());
                            return *destination;
                          }));
  dispatcher.add_blocking("import_media", import_media);
}

}  // namespace quorvane::commands
