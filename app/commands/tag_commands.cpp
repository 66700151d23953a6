#include "commands/tag_commands.hpp"

#include <string>
#include <vector>

#include "commands/common_args.hpp"
#include "commands/json_forms/library_forms.hpp"
#include "commands/replies.hpp"
#include "core/tags.hpp"

namespace quorvane::commands {

namespace {

struct CreateTagArgs {
  std::string name;
  std::string color;
};
const auto& record_reader(std::type_identity<CreateTagArgs>) {
  static const auto reader = RecordReader<CreateTagArgs>("CreateTagArgs")
                                 .field("name", &CreateTagArgs::name)
                                 .field("color", &CreateTagArgs::color);
  return reader;
}

struct UpdateTagArgs {
  std::string id;
  std::string name;
  std::string color;
};
const auto& record_reader(std::type_identity<UpdateTagArgs>) {
  static const auto reader = RecordReader<UpdateTagArgs>("UpdateTagArgs")
                                 .field("id", &UpdateTagArgs::id)
                                 .field("name", &UpdateTagArgs::name)
                                 .field("color", &UpdateTagArgs::color);
  return reader;
}

struct TagMediaArgs {
  std::vector<std::string> mediaIds;
  std::string tagId;
};
const auto& record_reader(std::type_identity<TagMediaArgs>) {
  static const auto reader = RecordReader<TagMediaArgs>("TagMediaArgs")
                                 .field("mediaIds", &TagMediaArgs::mediaIds)
                                 .field("tagId", &TagMediaArgs::tagId);
  return reader;
}

struct UntagMediaArgs {
  std::string mediaId;
  std::string tagId;
};
const auto& record_reader(std::type_identity<UntagMediaArgs>) {
  static const auto reader = RecordReader<UntagMediaArgs>("UntagMediaArgs")
                                 .field("mediaId", &UntagMediaArgs::mediaId)
                                 .field("tagId", &UntagMediaArgs::tagId);
  return reader;
}

Reply list_tags(CommandContext&, core::Store& store) {
  return reply_or_text(core::list_tags(store), json_forms::tags_json);
}

Reply create_tag(CommandContext& ctx, core::Store& store, const CreateTagArgs& args) {
  return announced(ctx, "tag", core::create_tag(store, args.name, args.color), core::tag_json);
}

Reply update_tag(CommandContext& ctx, core::Store& store, const UpdateTagArgs& args) {
  return announced(ctx, "tag", core::update_tag(store, args.id, args.name, args.color), core::tag_json);
}

// An id that matches no live tag succeeds and is still announced.
Reply delete_tag(CommandContext& ctx, core::Store& store, const IdArgs& args) {
  return announced(ctx, "tag", core::delete_tag(store, args.id));
}

Reply add_tag_to_media(CommandContext& ctx, core::Store& store, const TagMediaArgs& args) {
  return announced(ctx, "tag", core::set_media_tag(store, args.mediaIds, args.tagId));
}

// Removing a link that does not exist succeeds and is still announced.
Reply remove_tag_from_media(CommandContext& ctx, core::Store& store, const UntagMediaArgs& args) {
  return announced(ctx, "tag", core::remove_tag_from_media(store, args.mediaId, args.tagId));
}

}  // namespace

void register_tag_commands(Dispatcher& dispatcher) {
  dispatcher.add("list_tags", on_store(list_tags));
  dispatcher.add("create_tag", on_store(create_tag));
  dispatcher.add("update_tag", on_store(update_tag));
  dispatcher.add("delete_tag", on_store(delete_tag));
  dispatcher.add("add_tag_to_media", on_store(add_tag_to_media));
  dispatcher.add("remove_tag_from_media", on_store(remove_tag_from_media));
}

}  // namespace quorvane::commands
