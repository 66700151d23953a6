#include "commands/item_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/common_args.hpp"
#include "commands/json_forms/library_forms.hpp"
#include "commands/replies.hpp"
#include "core/media_naming.hpp"
#include "library/item_lifecycle.hpp"
#include "library/media_import.hpp"

namespace quorvane::commands {

namespace {

struct RenameArgs {
  std::string id;
  std::string title;
};
const auto& record_reader(std::type_identity<RenameArgs>) {
  static const auto reader =
      RecordReader<RenameArgs>("RenameArgs").field("id", &RenameArgs::id).field("title", &RenameArgs::title);
  return reader;
}

struct PlayArgs {
  std::string id;
  std::optional<std::uint64_t> atMs;
};
const auto& record_reader(std::type_identity<PlayArgs>) {
  static const auto reader = RecordReader<PlayArgs>("PlayArgs").field("id", &PlayArgs::id).field("atMs", &PlayArgs::atMs);
  return reader;
}

struct ImportArgs {
  std::vector<std::string> paths;
};
const auto& record_reader(std::type_identity<ImportArgs>) {
  static const auto reader = RecordReader<ImportArgs>("ImportArgs").field("paths", &ImportArgs::paths);
  return reader;
}

Reply rename_media(CommandContext& ctx, const RenameArgs& args) {
  auto store = store_of(ctx);
  if (!store) return fail(store.error());
  return announced(ctx, "rename", core::rename_media_item(**store, args.id, args.title), core::media_item_json);
}

Reply trash_media(CommandContext& ctx, const IdArgs& args) {
  auto store = store_of(ctx);
  if (!store) return fail(store.error());
  return null_or_text(library::trash_media(ctx.app(), **store, args.id));
}

Reply restore_media(CommandContext& ctx, const IdArgs& args) {
  auto store = store_of(ctx);
  if (!store) return fail(store.error());
  return null_or_text(library::restore_media(ctx.app(), **store, args.id));
}

Reply reveal_media(CommandContext& ctx, const IdArgs& args) {
  auto store = store_of(ctx);
  if (!store) return fail(store.error());
  return null_or_text(library::reveal_media(**store, args.id));
}

Reply play_media(CommandContext& ctx, const PlayArgs& args) {
  library::play_media(ctx.app(), args.id, args.atMs);
  return nullptr;
}

Reply delete_media_forever(CommandContext& ctx, const IdArgs& args) {
  auto store = store_of(ctx);
  if (!store) return fail(store.error());
  return null_or_text(library::delete_media_and_notify(ctx.app(), **store, args.id));
}

Reply empty_trash(CommandContext& ctx) {
  auto store = store_of(ctx);
  if (!store) return fail(store.error());
  auto report = library::purge_trash(ctx.app(), **store);
  if (!report) return fail(report.error());
  return library::empty_trash_report_json(*report);
}

Reply export_media(CommandContext& ctx, const IdArgs& args) {
  auto store = store_of(ctx);
  if (!store) return fail(store.error());
  auto destination = library::export_media(**store, args.id);
  if (!destination) return fail(destination.error());
  return *destination;
}

Reply import_media(CommandContext& ctx, const ImportArgs& args) {
  auto store = store_of(ctx);
  if (!store) return fail(store.error());
  // The hand-off to transcription is a task of its own; the reply does not wait for it.
  auto items = library::import_media_paths(ctx.app(), **store, ctx.runtime(),
                                           ctx.app().state().get<library::TranscriptionService>(), args.paths);
  return json_forms::media_items_json(items);
}

}  // namespace

void register_item_commands(Dispatcher& dispatcher) {
  dispatcher.add("rename_media", rename_media);
  dispatcher.add("trash_media", trash_media);
  dispatcher.add("restore_media", restore_media);
  dispatcher.add("reveal_media", reveal_media);
  dispatcher.add("play_media", play_media);

  dispatcher.add_blocking("delete_media_forever", delete_media_forever);
  dispatcher.add_blocking("empty_trash", empty_trash);
  dispatcher.add_blocking("export_media", export_media);
  dispatcher.add_blocking("import_media", import_media);
}

}  // namespace quorvane::commands
