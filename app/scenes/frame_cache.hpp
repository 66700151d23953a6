#pragma once
// The frame cache: one folder "frames/<content hash>" in the library folder per content, with
// the stored marks' frames "000.jpg", "001.jpg", ... and frames cut on demand ("cue-...jpg").
// Frames are cut with ffmpeg from the item's file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "scenes/scene_sampling.hpp"

namespace quorvane::scenes {

inline constexpr std::size_t kMaxCueFiles = 64;

// "frames/<sha256>" relative to the library folder. The hash comes from a shared database, so
// it must be one plain file name; anything else could make the folder (which detection empties)
// another one.
Result<std::string> frame_folder_rel(std::string_view sha256);

// ffmpeg's standard error, whatever its exit status; none when it cannot be started.
std::optional<std::string> ffmpeg_log(std::vector<std::string> args);

// The 16x16 grey frame at t_ms; none unless ffmpeg wrote exactly 256 bytes.
std::optional<Signature> frame_signature(const std::filesystem::path& video, std::int64_t t_ms);

// Cuts the frame at t_ms into output (quality 4, through `filters` when not empty). True when
// ffmpeg exited with status 0 and the file is there and not empty.
bool cut_frame(const std::filesystem::path& video, std::int64_t t_ms, const std::string& filters,
               const std::filesystem::path& output);

// Keeps at most 64 "cue-*.jpg" files in the folder: the oldest go first, never one of `fresh`.
void prune_cue_frames(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& fresh);

}  // namespace quorvane::scenes
