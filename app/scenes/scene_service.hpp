#pragma once
// What scene detection offers other subsystems, registered as managed state by the scenes
// subsystem and looked up by type. Until it is registered there is no detection to start.
#include <functional>
#include <string>

namespace quorvane::scenes {

struct SceneDetectionService {
  // Starts a detection of the item on the blocking pool and returns at once; its outcome is
  // only logged ("[scene] ..."). A detection of the same content already running is not doubled.
  std::function<void(const std::string& media_id)> spawn_scene_detection;
};

}  // namespace quorvane::scenes
