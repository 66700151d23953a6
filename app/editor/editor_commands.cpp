#include "editor/editor_commands.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/common_args.hpp"
#include "commands/dispatcher.hpp"
#include "commands/replies.hpp"
#include "core/edit_drafts.hpp"
#include "editor/edit_render.hpp"
#include "editor/editor_assets.hpp"
#include "editor/editor_replies.hpp"
#include "editor/editor_tools.hpp"
#include "editor/render_workspace.hpp"
#include "editor/silence_detection.hpp"
#include "editor/timeline_render.hpp"
#include "runtime/log.hpp"

namespace quorvane::editor {

namespace {

using commands::CommandContext;
using commands::MediaIdArgs;
using commands::Reply;

struct SaveEditsArgs {
  std::string mediaId;
  core::EditSet edits;
};
const auto& record_reader(std::type_identity<SaveEditsArgs>) {
  static const auto reader = RecordReader<SaveEditsArgs>("SaveEditsArgs")
                                 .field("mediaId", &SaveEditsArgs::mediaId)
                                 .field("edits", &SaveEditsArgs::edits);
  return reader;
}

struct EditSectionsArgs {
  std::string mediaId;
  core::ClipEdits edits;
};
const auto& record_reader(std::type_identity<EditSectionsArgs>) {
  static const auto reader = RecordReader<EditSectionsArgs>("EditSectionsArgs")
                                 .field("mediaId", &EditSectionsArgs::mediaId)
                                 .field("edits", &EditSectionsArgs::edits);
  return reader;
}

struct StitchArgs {
  std::vector<StitchClipArg> clips;
};
const auto& record_reader(std::type_identity<StitchArgs>) {
  static const auto reader = RecordReader<StitchArgs>("StitchArgs").field("clips", &StitchArgs::clips);
  return reader;
}

// {mediaId?}: without it the render started last stops; with it, only that item's renders.
struct CancelRenderArgs {
  std::optional<std::string> mediaId;
};
const auto& record_reader(std::type_identity<CancelRenderArgs>) {
  static const auto reader =
      RecordReader<CancelRenderArgs>("CancelRenderArgs").field("mediaId", &CancelRenderArgs::mediaId);
  return reader;
}

struct DetectSilencesArgs {
  std::string mediaId;
  std::optional<std::int32_t> noiseDb;
  std::optional<std::uint64_t> minMs;
};
const auto& record_reader(std::type_identity<DetectSilencesArgs>) {
  static const auto reader = RecordReader<DetectSilencesArgs>("DetectSilencesArgs")
                                 .field("mediaId", &DetectSilencesArgs::mediaId)
                                 .field("noiseDb", &DetectSilencesArgs::noiseDb)
                                 .field("minMs", &DetectSilencesArgs::minMs);
  return reader;
}

Reply get_edits(CommandContext&, core::Store& store, const MediaIdArgs& args) {
  return edits_reply(store, args.mediaId);
}

Reply save_edits(CommandContext&, core::Store& store, const SaveEditsArgs& args) {
  return commands::reply_or_text(core::save_edit_set(store, args.mediaId, args.edits), core::edit_set_json);
}

Reply edit_sections(CommandContext&, core::Store& store, const EditSectionsArgs& args) {
  return sections_reply(store, args.mediaId, args.edits);
}

Reply rendered(CommandContext& ctx, core::Store& store, const RenderJob& job) {
  auto children = ctx.state<RenderChildren>();
  if (!children) return fail(children.error());
  return render_reply(ctx.app(), ctx.runtime(), store, **children, job);
}

Reply render_edits_command(CommandContext& ctx, core::Store& store, const MediaIdArgs& args) {
  return rendered(ctx, store, [&](RenderEnv& env) { return render_edits(env, args.mediaId); });
}

Reply render_timeline_command(CommandContext& ctx, core::Store& store, const MediaIdArgs& args) {
  return rendered(ctx, store, [&](RenderEnv& env) { return render_timeline(env, args.mediaId); });
}

Reply stitch_media_command(CommandContext& ctx, core::Store& store, const StitchArgs& args) {
  return rendered(ctx, store, [&](RenderEnv& env) { return stitch_media(env, args.clips); });
}

Reply cancel_render(CommandContext& ctx, const CancelRenderArgs& args) {
  auto children = ctx.state<RenderChildren>();
  if (!children) return false;  // no render can have started
  return (*children)->cancel(args.mediaId);
}

Reply detect_silences_command(CommandContext&, core::Store& store, const DetectSilencesArgs& args) {
  auto spans = detect_silences(store, args.mediaId, args.noiseDb, args.minMs);
  if (!spans) return fail(spans.error());
  return silences_json(*spans);
}

Reply prepare_editor_assets_command(CommandContext& ctx, core::Store& store, const MediaIdArgs& args) {
  auto quit = ctx.state<EditorQuit>();
  auto assets = prepare_editor_assets(ctx.app(), store, args.mediaId, quit ? (*quit)->quit.get_token() : std::stop_token());
  if (!assets) return fail(assets.error());
  return editor_assets_json(*assets);
}

Reply media_has_audio_command(CommandContext&, core::Store& store, const MediaIdArgs& args) {
  auto audio = media_has_audio(store, args.mediaId);
  if (!audio) return fail(audio.error());
  return *audio;
}

}  // namespace

void register_editor_commands(commands::Dispatcher& dispatcher) {
  using commands::on_store;
  dispatcher.add("save_edits", on_store(save_edits));
  dispatcher.add("cancel_render", cancel_render);
  dispatcher.add_blocking("get_edits", on_store(get_edits));
  dispatcher.add_blocking("edit_sections", on_store(edit_sections));
  dispatcher.add_blocking("render_edits", on_store(render_edits_command));
  dispatcher.add_blocking("render_timeline", on_store(render_timeline_command));
  dispatcher.add_blocking("stitch_media", on_store(stitch_media_command));
  dispatcher.add_blocking("detect_silences", on_store(detect_silences_command));
  dispatcher.add_blocking("prepare_editor_assets", on_store(prepare_editor_assets_command));
  dispatcher.add_blocking("media_has_audio", on_store(media_has_audio_command));
}

startup::SubsystemRecord subsystem(TaskRuntime& runtime) {
  auto quit = std::make_shared<EditorQuit>();
  return {
      .name = "editor",
      .register_commands = register_editor_commands,
      .upkeep =
          [](core::Store& store) {
            if (auto removed = remove_render_leftovers(store.media_root()); removed > 0) {
              logging::log(logging::Area::App, "removed {} file(s) left in {} by a render the last run did not finish",
                           removed, kRenderFolder);
            }
          },
      .register_state =
          [&runtime, quit](startup::StartContext& context) {
            context.app.state().manage(quit);
            context.app.state().manage(std::make_shared<RenderChildren>());
            context.app.state().manage(std::make_shared<EditorTools>(editor_tools(context.app, runtime)));
          },
      .stop = [quit] { quit->quit.request_stop(); },
  };
}

}  // namespace quorvane::editor
