#pragma once
// One scene detection of a video item: candidate times from ffmpeg (scene changes, else key
// frames, else times spread evenly), thinned to the item's budget, near-duplicates dropped, a
// frame cut for each mark into a rebuilt frame folder, the set stored in scene_marks.
//
// Blocking (many short ffmpeg runs): call it off the async workers. It does not consult the
// in-flight set; its callers do (scene_inflight.hpp).
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/core_error.hpp"
#include "core/scene_marks.hpp"
#include "core/store.hpp"

namespace quorvane::scenes {

// The stored row; none when the item is not a video or its file is missing (nothing is then
// written or deleted); NotFound "media item {} not found" for an unknown id; Io when the frame
// folder cannot be made (nothing stored).
// A stop request (quitting) ends the run between its ffmpeg passes, with nothing stored.
core::CoreResult<std::optional<core::SceneMarksRow>> detect_scene_marks(core::Store& store, std::string_view media_id,
                                                                         std::stop_token stop = {});

}  // namespace quorvane::scenes
