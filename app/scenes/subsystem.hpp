#pragma once
// The scene detection subsystem's record: the `detect_scenes` command, and the detection
// service other subsystems start background detections through (scene_service.hpp).
#include "runtime/task_runtime.hpp"
#include "startup/subsystem_record.hpp"

namespace quorvane::scenes {

startup::SubsystemRecord subsystem(TaskRuntime& runtime);

}  // namespace quorvane::scenes
