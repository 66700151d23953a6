#pragma once
// The stored scene marks of a video item: one scene_marks row per item, replaced as a whole by
// every detection. Marks are kept as compact JSON; reading it back is lenient, so a row written
// by another version never fails a reader, it only reads as no marks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core_error.hpp"
#include "core/store.hpp"

namespace quorvane::core {

// One moment where the picture changed. frame_rel_path is relative to the library folder in
// stored marks and absolute in the lists handed to agents; reason is "first-frame",
// "scene-change", "keyframe", "uniform", or "cue" for frames cut on demand (never stored).
struct SceneMark {
  std::int64_t t_ms = 0;
  std::string frame_rel_path;
  std::string reason;
  bool operator==(const SceneMark&) const = default;
};

struct SceneMarksRow {
  std::string media_id;
  std::string marks_json;
  std::optional<std::string> params_json;
  std::string created_at;
};

// {"tMs", "frameRelPath", "reason"} in that order.
nlohmann::ordered_json scene_mark_json(const SceneMark& mark);

// The compact array stored in marks_json ("[]" when empty).
std::string scene_marks_json(const std::vector<SceneMark>& marks);

// Every object needs all three keys with the right types (others are ignored); any other text
// reads as no marks.
std::vector<SceneMark> parse_scene_marks(std::string_view marks_json);

// Upserts the item's row (created_at now) and reads it back, both under the write lock, so no
// reader sees the item without a row during a re-run.
CoreResult<SceneMarksRow> set_scene_marks(Store& store, std::string_view media_id, std::string_view marks_json,
                                          std::string_view params_json);

// The item's row, read through the write connection; none before its first detection.
CoreResult<std::optional<SceneMarksRow>> read_scene_marks(Store& store, std::string_view media_id);

}  // namespace quorvane::core
