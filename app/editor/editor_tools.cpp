#include "editor/editor_tools.hpp"

#include <memory>

#include <fmt/format.h>

#include "commands/replies.hpp"
#include "core/app_state.hpp"
#include "editor/edit_render.hpp"
#include "editor/editor_replies.hpp"
#include "runtime/strict_json.hpp"

namespace quorvane::editor {

namespace {

using Reply = EditorTools::Reply;

using commands::library_store;

Reply rendered(shell::Shell& app, TaskRuntime& runtime, const RenderJob& job) {
  auto store = library_store(app);
  if (!store) return fail(store.error());
  auto children = app.state().get<RenderChildren>();
  if (!children) return fail("the editor is not started");
  return render_reply(app, runtime, **store, *children, job);
}

}  // namespace

Result<std::vector<StitchClipArg>> stitch_clips_argument(const nlohmann::json& arguments) {
  if (!arguments.is_object() || !arguments.contains("clips")) return fail("missing arg: clips");
  auto clips = read_value<std::vector<StitchClipArg>>(arguments.at("clips"));
  if (!clips) return fail(fmt::format("bad clips arg: {}", clips.error()));
  return clips;
}

EditorTools editor_tools(shell::Shell& app, TaskRuntime& runtime) {
  EditorTools tools;
  tools.get_edits = [&app](std::string_view media_id) -> Reply {
    auto store = library_store(app);
    if (!store) return fail(store.error());
    return edits_reply(**store, media_id);
  };
  tools.render_edits = [&app, &runtime](std::string_view media_id) {
    return rendered(app, runtime, [&](RenderEnv& env) { return render_edits(env, media_id); });
  };
  tools.render_timeline = [&app, &runtime](std::string_view media_id) {
    return rendered(app, runtime, [&](RenderEnv& env) { return render_timeline(env, media_id); });
  };
  tools.stitch_media = [&app, &runtime](const nlohmann::json& arguments) -> Reply {
    auto clips = stitch_clips_argument(arguments);
    if (!clips) return fail(clips.error());
    return rendered(app, runtime, [&](RenderEnv& env) { return stitch_media(env, *clips); });
  };
  return tools;
}

}  // namespace quorvane::editor
