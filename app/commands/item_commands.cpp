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

Reply rename_media(CommandContext& ctx, core::Store& store, const RenameArgs& args) {
  return announced(ctx, "rename", core::rename_media_item(store, args.id, args.title), core::media_item_json);
}

Reply trash_media(CommandContext& ctx, core::Store& store, const IdArgs& args) {
  return null_or_text(library::trash_media(ctx.app(), store, args.id));
}

Reply restore_media(CommandContext& ctx, core::Store& store, const IdArgs& args) {
  return null_or_text(library::restore_media(ctx.app(), store, args.id));
}

Reply reveal_media(CommandContext&, core::Store& store, const IdArgs& args) {
  return null_or_text(library::reveal_media(store, args.id));
}

Reply play_media(CommandContext& ctx, const PlayArgs& args) {
  library::play_media(ctx.app(), args.id, args.atMs);
  return nullptr;
}

Reply delete_media_forever(CommandContext& ctx, core::Store& store, const IdArgs& args) {
  return null_or_text(library::delete_media_and_notify(ctx.app(), store, args.id));
}

Reply empty_trash(CommandContext& ctx, core::Store& store) {
  auto report = library::purge_trash(ctx.app(), store);
  if (!report) return fail(report.error());
  return library::empty_trash_report_json(*report);
}

Reply export_media(CommandContext&, core::Store& store, const IdArgs& args) {
  auto destination = library::export_media(store, args.id);
  if (!destination) return fail(destination.error());
  return *destination;
}

Reply import_media(CommandContext& ctx, core::Store& store, const ImportArgs& args) {
  // The hand-off to transcription is a task of its own; the reply does not wait for it.
  auto imported = library::import_media_paths(ctx.app(), store, ctx.runtime(),
                                              ctx.app().state().get<library::TranscriptionService>(), args.paths);
  // Nothing imported is an answer with the reasons (a full disk), never an empty list alone.
  if (auto refused = library::import_refusal(imported)) return fail(*refused);
  return json_forms::media_items_json(imported.items);
}

}  // namespace

void register_item_commands(Dispatcher& dispatcher) {
  dispatcher.add("rename_media", on_store(rename_media));
  dispatcher.add("trash_media", on_store(trash_media));
  dispatcher.add("restore_media", on_store(restore_media));
  dispatcher.add("reveal_media", on_store(reveal_media));
  dispatcher.add("play_media", play_media);

  dispatcher.add_blocking("delete_media_forever", on_store(delete_media_forever));
  dispatcher.add_blocking("empty_trash", on_store(empty_trash));
  dispatcher.add_blocking("export_media", on_store(export_media));
  dispatcher.add_blocking("import_media", on_store(import_media));
}

}  // namespace quorvane::commands
