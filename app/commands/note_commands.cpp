#include "commands/note_commands.hpp"

#include <optional>
#include <string>
#include <type_traits>

#include "commands/command_state.hpp"
#include "commands/json_forms/library_forms.hpp"
#include "core/annotations.hpp"
#include "core/app_state.hpp"
#include "core/recording_notes.hpp"
#include "shell/library_events.hpp"

namespace quorvane::commands {

namespace {

// The store's error text (nothing announced), or the change announced and the record answered.
template <class T>
Reply announced(CommandContext& ctx, std::string_view reason, core::CoreResult<T> result, auto&& reply) {
  if (!result) return fail(result.error().text());
  shell::emit_library_changed(ctx.app(), reason);
  if constexpr (std::is_void_v<T>) {
    return nullptr;
  } else {
    return reply(*result);
  }
}

// The two text arguments of a note write: the key naming the row (mediaId or id), then text.
struct TextWrite {
  std::string key;
  std::string text;
  core::Store* store = nullptr;
};

Result<TextWrite> text_write(CommandContext& ctx, std::string_view key) {
  auto value = ctx.required<std::string>(key);
  if (!value) return fail(value.error());
  auto text = ctx.required<std::string>("text");
  if (!text) return fail(text.error());
  auto store = store_of(ctx);
  if (!store) return fail(store.error());
  return TextWrite{std::move(*value), std::move(*text), *store};
}

struct KeyRead {
  std::string key;
  core::Store* store = nullptr;
};

Result<KeyRead> key_read(CommandContext& ctx, std::string_view key) {
  auto value = ctx.required<std::string>(key);
  if (!value) return fail(value.error());
  auto store = store_of(ctx);
  if (!store) return fail(store.error());
  return KeyRead{std::move(*value), *store};
}

Reply save_note(CommandContext& ctx) {
  auto args = text_write(ctx, "mediaId");
  if (!args) return fail(args.error());
  return announced(ctx, "note", core::save_note(*args->store, args->key, args->text), core::annotation_json);
}

// Rewrites any live annotation, a summary included; its kind is not looked at.
Reply update_note(CommandContext& ctx) {
  auto args = text_write(ctx, "id");
  if (!args) return fail(args.error());
  return announced(ctx, "note", core::update_note(*args->store, args->key, args->text), core::annotation_json);
}

// An id with no live annotation still succeeds and is announced.
Reply delete_note(CommandContext& ctx) {
  auto args = key_read(ctx, "id");
  if (!args) return fail(args.error());
  return announced(ctx, "note", core::delete_annotation(*args->store, args->key), nullptr);
}

Reply list_notes(CommandContext& ctx) {
  auto args = key_read(ctx, "mediaId");
  if (!args) return fail(args.error());
  auto notes = core::list_media_annotations(*args->store, args->key, std::string("note"));
  if (!notes) return fail(notes.error().text());
  return json_forms::annotations_json(*notes);
}

// Retires the item's live summaries (AI-written ones too) and stores the user's.
Reply save_summary(CommandContext& ctx) {
  auto args = text_write(ctx, "mediaId");
  if (!args) return fail(args.error());
  return announced(ctx, "summary", core::save_summary(*args->store, args->key, args->text), core::annotation_json);
}

Reply get_notes(CommandContext& ctx) {
  auto args = key_read(ctx, "mediaId");
  if (!args) return fail(args.error());
  auto notes = core::notes_for_media(*args->store, args->key);
  if (!notes) return fail(notes.error().text());
  return json_forms::recording_notes_json(*notes);
}

Reply update_recording_note(CommandContext& ctx) {
  auto args = text_write(ctx, "id");
  if (!args) return fail(args.error());
  return announced(ctx, "note", core::update_recording_note(*args->store, args->key, args->text),
                   core::recording_note_json);
}

// An id with no live note still succeeds and is announced.
Reply delete_recording_note(CommandContext& ctx) {
  auto args = key_read(ctx, "id");
  if (!args) return fail(args.error());
  return announced(ctx, "note", core::delete_recording_note(*args->store, args->key), nullptr);
}

Reply note_counts(CommandContext& ctx) {
  auto store = store_of(ctx);
  if (!store) return fail(store.error());
  auto counts = core::note_counts(**store);
  if (!counts) return fail(counts.error().text());
  return nlohmann::ordered_json(core::note_counts_json(*counts));
}

}  // namespace

void register_note_commands(Dispatcher& dispatcher) {
  dispatcher.add("save_note", save_note);
  dispatcher.add("update_note", update_note);
  dispatcher.add("delete_note", delete_note);
  dispatcher.add_blocking("list_notes", list_notes);
  dispatcher.add("save_summary", save_summary);
  dispatcher.add("get_notes", get_notes);
  dispatcher.add("update_recording_note", update_recording_note);
  dispatcher.add("delete_recording_note", delete_recording_note);
  dispatcher.add_blocking("note_counts", note_counts);
}

}  // namespace quorvane::commands
