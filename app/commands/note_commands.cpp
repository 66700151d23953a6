#include "commands/note_commands.hpp"

#include <optional>
#include <string>

#include "commands/common_args.hpp"
#include "commands/json_forms/library_forms.hpp"
#include "commands/replies.hpp"
#include "core/annotations.hpp"
#include "core/recording_notes.hpp"

namespace quorvane::commands {

namespace {

// A note written to an item: {mediaId, text}.
struct MediaTextArgs {
  std::string mediaId;
  std::string text;
};
const auto& record_reader(std::type_identity<MediaTextArgs>) {
  static const auto reader = RecordReader<MediaTextArgs>("MediaTextArgs")
                                 .field("mediaId", &MediaTextArgs::mediaId)
                                 .field("text", &MediaTextArgs::text);
  return reader;
}

// A note rewritten: {id, text}.
struct IdTextArgs {
  std::string id;
  std::string text;
};
const auto& record_reader(std::type_identity<IdTextArgs>) {
  static const auto reader =
      RecordReader<IdTextArgs>("IdTextArgs").field("id", &IdTextArgs::id).field("text", &IdTextArgs::text);
  return reader;
}

Reply save_note(CommandContext& ctx, core::Store& store, const MediaTextArgs& args) {
  return announced(ctx, "note", core::save_note(store, args.mediaId, args.text), core::annotation_json);
}

// Rewrites any live annotation, a summary included; its kind is not looked at.
Reply update_note(CommandContext& ctx, core::Store& store, const IdTextArgs& args) {
  return announced(ctx, "note", core::update_note(store, args.id, args.text), core::annotation_json);
}

// An id with no live annotation still succeeds and is announced.
Reply delete_note(CommandContext& ctx, core::Store& store, const IdArgs& args) {
  return announced(ctx, "note", core::delete_annotation(store, args.id));
}

Reply list_notes(CommandContext&, core::Store& store, const MediaIdArgs& args) {
  return reply_or_text(core::list_media_annotations(store, args.mediaId, std::string("note")),
                       json_forms::annotations_json);
}

// Retires the item's live summaries (AI-written ones too) and stores the user's.
Reply save_summary(CommandContext& ctx, core::Store& store, const MediaTextArgs& args) {
  return announced(ctx, "summary", core::save_summary(store, args.mediaId, args.text), core::annotation_json);
}

Reply get_notes(CommandContext&, core::Store& store, const MediaIdArgs& args) {
  return reply_or_text(core::notes_for_media(store, args.mediaId), json_forms::recording_notes_json);
}

Reply update_recording_note(CommandContext& ctx, core::Store& store, const IdTextArgs& args) {
  return announced(ctx, "note", core::update_recording_note(store, args.id, args.text), core::recording_note_json);
}

// An id with no live note still succeeds and is announced.
Reply delete_recording_note(CommandContext& ctx, core::Store& store, const IdArgs& args) {
  return announced(ctx, "note", core::delete_recording_note(store, args.id));
}

// An annotation's whole content replaced: {id, contentJson}.
struct AnnotationContentArgs {
  std::string id;
  std::string contentJson;
};
const auto& record_reader(std::type_identity<AnnotationContentArgs>) {
  static const auto reader = RecordReader<AnnotationContentArgs>("AnnotationContentArgs")
                                 .field("id", &AnnotationContentArgs::id)
                                 .field("contentJson", &AnnotationContentArgs::contentJson);
  return reader;
}

// {mediaId, kind?}
struct AnnotationListArgs {
  std::string mediaId;
  std::optional<std::string> kind;
};
const auto& record_reader(std::type_identity<AnnotationListArgs>) {
  static const auto reader = RecordReader<AnnotationListArgs>("AnnotationListArgs")
                                 .field("mediaId", &AnnotationListArgs::mediaId)
                                 .field("kind", &AnnotationListArgs::kind);
  return reader;
}

// The content must be JSON; the row read back is the reply.
Reply update_annotation(CommandContext&, core::Store& store, const AnnotationContentArgs& args) {
  return reply_or_text(core::update_annotation_content(store, args.id, args.contentJson), core::annotation_json);
}

// Chapters and tasks without a usable id get one, stored as they are read.
Reply list_annotations(CommandContext&, core::Store& store, const AnnotationListArgs& args) {
  return reply_or_text(core::list_annotations(store, args.mediaId, args.kind), json_forms::annotations_json);
}

Reply note_counts(CommandContext&, core::Store& store) {
  return reply_or_text(core::note_counts(store),
                       [](const auto& counts) { return nlohmann::ordered_json(core::note_counts_json(counts)); });
}

}  // namespace

void register_note_commands(Dispatcher& dispatcher) {
  dispatcher.add("save_note", on_store(save_note));
  dispatcher.add("update_note", on_store(update_note));
  dispatcher.add("delete_note", on_store(delete_note));
  dispatcher.add_blocking("list_notes", on_store(list_notes));
  dispatcher.add("save_summary", on_store(save_summary));
  dispatcher.add("get_notes", on_store(get_notes));
  dispatcher.add("update_recording_note", on_store(update_recording_note));
  dispatcher.add("delete_recording_note", on_store(delete_recording_note));
  dispatcher.add_blocking("note_counts", on_store(note_counts));
  dispatcher.add("update_annotation", on_store(update_annotation));
  dispatcher.add("list_annotations", on_store(list_annotations));
}

}  // namespace quorvane::commands
