#include "scenes/subsystem.hpp"

#include <memory>

#include "scenes/scene_commands.hpp"
#include "scenes/scene_service.hpp"

namespace quorvane::scenes {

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
          },
  };
}

}  // namespace quorvane::scenes
