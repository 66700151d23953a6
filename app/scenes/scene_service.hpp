#pragma once
// What scene detection offers other subsystems, registered as managed state by the scenes
// subsystem and looked up by type. Until it is registered there is no detection to start.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/scene_marks.hpp"
#include "runtime/result.hpp"
#include "scenes/cue_frames.hpp"

namespace quorvane::scenes {

struct SceneDetectionService {
  // Starts a detection of the item on the blocking pool and returns at once; its outcome is
  // only logged ("[scene] ..."). A detection of the same content already running is not doubled.
  std::function<void(const std::string& media_id)> spawn_scene_detection;
};

// The bodies of the agent tools detect_scenes and get_scene_frames, over the library store.
struct SceneTools {
  // The detect_scenes answer (see scene_commands.hpp); blocking.
  std::function<Result<nlohmann::ordered_json>(const std::string& media_id)> detect_scenes;
  // Stored marks and frames cut on demand, with absolute paths (see scene_frames.hpp); errors as
  // their display text.
  std::function<Result<std::vector<core::SceneMark>>(std::string_view media_id, const SceneFramesQuery& query)>
      scene_frames;
};

}  // namespace quorvane::scenes
