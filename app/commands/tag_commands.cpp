#include "commands/tag_commands.hpp"

#include <string>
#include <vector>

#include "commands/command_state.hpp"
#include "commands/json_forms/library_forms.hpp"
#include "core/app_state.hpp"
#include "core/tags.hpp"
#include "shell/library_events.hpp"

namespace quorvane::commands {

namespace {

// The store's error text, or the change announced and `reply` answered.
template <class T>
Reply announced(CommandContext& ctx, core::CoreResult<T> result, auto&& reply) {
  if (!result) return fail(result.error().text());
  shell::emit_library_changed(ctx.app(), "tag");
  if constexpr (std::is_void_v<T>) {
    return reply();
  } else {
    return reply(*result);
  }
}

Reply list_tags(CommandContext& ctx) {
  auto store = store_of(ctx);
  if (!store) return fail(store.error());
  auto tags = core::list_tags(**store);
  if (!tags) return fail(tags.error().text());
  return json_forms::tags_json(*tags);
}

Reply create_tag(CommandContext& ctx) {
  auto name = ctx.required<std::string>("name");
  if (!name) return fail(name.error());
  auto color = ctx.required<std::string>("color");
  if (!color) return fail(color.error());
  auto store = store_of(ctx);
  if (!store) return fail(store.error());
  return announced(ctx, core::create_tag(**store, *name, *color), core::tag_json);
}

Reply update_tag(CommandContext& ctx) {
  auto id = ctx.required<std::string>("id");
  if (!id) return fail(id.error());
  auto name = ctx.required<std::string>("name");
  if (!name) return fail(name.error());
  auto color = ctx.required<std::string>("color");
  if (!color) return fail(color.error());
  auto store = store_of(ctx);
  if (!store) return fail(store.error());
  return announced(ctx, core::update_tag(**store, *id, *name, *color), core::tag_json);
}

Reply none() { return nullptr; }

Reply delete_tag(CommandContext& ctx) {
  auto id = ctx.required<std::string>("id");
  if (!id) return fail(id.error());
  auto store = store_of(ctx);
  if (!store) return fail(store.error());
  // An id that matches no live tag succeeds and is still announced.
  return announced(ctx, core::delete_tag(**store, *id), none);
}

Reply add_tag_to_media(CommandContext& ctx) {
  auto media_ids = ctx.required<std::vector<std::string>>("mediaIds");
  if (!media_ids) return fail(media_ids.error());
  auto tag_id = ctx.required<std::string>("tagId");
  if (!tag_id) return fail(tag_id.error());
  auto store = store_of(ctx);
  if (!store) return fail(store.error());
  return announced(ctx, core::set_media_tag(**store, *media_ids, *tag_id), none);
}

Reply remove_tag_from_media(CommandContext& ctx) {
  auto media_id = ctx.required<std::string>("mediaId");
  if (!media_id) return fail(media_id.error());
  auto tag_id = ctx.required<std::string>("tagId");
  if (!tag_id) return fail(tag_id.error());
  auto store = store_of(ctx);
  if (!store) return fail(store.error());
  // Removing a link that does not exist succeeds and is still announced.
  return announced(ctx, core::remove_tag_from_media(**store, *media_id, *tag_id), none);
}

}  // namespace

void register_tag_commands(Dispatcher& dispatcher) {
  dispatcher.add("list_tags", list_tags);
  dispatcher.add("create_tag", create_tag);
  dispatcher.add("update_tag", update_tag);
  dispatcher.add("delete_tag", delete_tag);
  dispatcher.add("add_tag_to_media", add_tag_to_media);
  dispatcher.add("remove_tag_from_media", remove_tag_from_media);
}

}  // namespace quorvane::commands
