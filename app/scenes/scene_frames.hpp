#pragma once
// Frames handed to an agent: the stored marks of an item (never a new detection), cut to a time
// window and thinned, plus frames cut on demand at the times the agent asks for. Paths in the
// answer are absolute.
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/scene_marks.hpp"
#include "core/store.hpp"
#include "scenes/cue_frames.hpp"

namespace quorvane::scenes {

// Sorted by time; at equal times stored marks come before on-demand ones. A stored mark whose
// path leaves the library folder or whose file is gone is left out. NotFound "media item {} not
// found" for an unknown id.
core::CoreResult<std::vector<core::SceneMark>> scene_frames_reply(core::Store& store, std::string_view media_id,
                                                                  const SceneFramesQuery& query);

}  // namespace quorvane::scenes
