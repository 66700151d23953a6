#pragma once
// How get_scene_frames reads its many optional arguments: every unusable one counts as absent,
// so the tool never fails on them.
#include <nlohmann/json.hpp>

#include "scenes/cue_frames.hpp"

namespace quorvane::mcp {

inline constexpr std::uint32_t kMinCueWidth = 160;
inline constexpr std::uint32_t kMaxCueWidth = 7680;

// startMs/endMs/maxFrames (0 counts as absent) for the stored marks; timestampsMs (unusable
// elements skipped) plus a pasted token's moment as cues; width ("native"/"source" or 0: the
// source size, else clamped to 160-7680); region {x, y, w|width, h|height}, all four or none.
scenes::SceneFramesQuery scene_frames_arguments(const nlohmann::json& arguments);

}  // namespace quorvane::mcp
