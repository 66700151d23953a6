#pragma once
// The ways into scene detection: the `detect_scenes` command (whose body also answers the agent
// tool of the same name), and detections started in the background after an import.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/store.hpp"
#include "runtime/result.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/shell.hpp"

namespace quorvane::commands {
class Dispatcher;
}

namespace quorvane::scenes {

// Runs a detection unless one of the same content is running, blocking. The answer is
// {mediaId, marks: [], alreadyRunning: true} when one is running, {mediaId, marks: [],
// alreadyRunning: false, detected: false} when the item is not a video or its file is missing,
// else {mediaId, marks, alreadyRunning: false} with the stored marks. An unknown item fails with
// "media item {} not found".
Result<nlohmann::ordered_json> detect_scenes_reply(core::Store& store, const std::string& media_id);

// Starts a detection on the blocking pool and returns; the outcome is logged, never reported.
void spawn_scene_detection(shell::Shell& app, TaskRuntime& runtime, std::string media_id);

void register_scene_commands(commands::Dispatcher& dispatcher);

}  // namespace quorvane::scenes
