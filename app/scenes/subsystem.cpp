/*
 * Ties scene detection into the program's start-up. The returned record registers the commands,
 * and its state step puts two shared objects into the shell's managed state: a service that starts
 * background detections and a set of tools that answer directly. Both are made of callbacks that
 * hold references to the shell, and the service's to the runtime too, so these must outlive them.
 */
#include "scenes/subsystem.hpp"

#include <memory>

#include "commands/replies.hpp"
#include "core/app_state.hpp"
#include "scenes/scene_commands.hpp"
#include "scenes/scene_frames.hpp"
#include "scenes/scene_service.hpp"

namespace quorvane::scenes {

namespace {

using commands::library_store;

std::shared_ptr<SceneTools> scene_tools(shell::Shell& app) {
  auto tools = std::make_shared<SceneTools>();
  tools->detect_scenes = [&app](const std::string& media_id) -> Result<nlohmann::ordered_json> {
    auto store = library_store(app);
    // The store is looked up on each call, so a failed lookup fails that call and not the
    // registration.
    if (!store) return fail(store.error());
    return detect_scenes_reply(**store, media_id);
  };
  tools->scene_frames = [&app](std::string_view media_id,
                               const SceneFramesQuery& query) -> Result<std::vector<core::SceneMark>> {
    auto store = library_store(app);
    if (!store) return fail(store.error());
    auto frames = scene_frames_reply(**store, media_id, query);
    if (!frames) return fail(frames.error().text());
    // The frames are moved out of the reply, not copied.
    return std::move(*frames);
  };
  return tools;
}

}  // namespace

startup::SubsystemRecord subsystem(TaskRuntime& runtime) {
  return {
      .name = "scenes",
      .register_commands = register_scene_commands,
      .register_state =
          [&runtime](startup::StartContext& context) {
            auto service = std::make_shared<SceneDetectionService>();
            service->spawn_scene_detection = [&app = context.app, &runtime](const std::string& media_id) {
              spawn_scene_detection(app, runtime, media_id);
            };
            context.app.state().manage(service);
            context.app.state().manage(scene_tools(context.app));
          },
  };
}

}  // namespace quorvane::scenes
