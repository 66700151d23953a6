/*
 * Carries out one detection: one or two ffmpeg passes supply candidate times, the sampling
 * functions choose marks within the budget, and signatures drop those that look alike. Only then
 * is the frame folder emptied and refilled and the row stored, so a stop before that point leaves
 * earlier frames and marks as they were. Runs for the same content must not overlap, since each
 * one empties the same folder.
 */
#include "scenes/scene_detection.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/library_listing.hpp"
#include "core/library_path.hpp"
#include "runtime/log.hpp"
#include "scenes/frame_cache.hpp"
#include "scenes/scene_sampling.hpp"

namespace quorvane::scenes {

namespace fs = std::filesystem;
using core::CoreError;
using core::core_fail;

namespace {

std::vector<std::int64_t> scene_change_times(const fs::path& video) {
  // The log level stays at its default because showinfo writes its lines at info level, and
  // parse_pts_times reads them. eq(n,0) selects the first frame whatever its scene score; the +
  // acts as an "or".
  auto log = ffmpeg_log({"-hide_banner", "-nostats", "-an", "-i", video.string(), "-vf",
                         fmt::format("select='eq(n,0)+gt(scene,{})',scale={}:-2,showinfo", decimal_text(kSceneThreshold),
                                     kFrameWidth),
                         "-f", "null", "-"});
  // If ffmpeg cannot be started the list is empty, and the later choice falls back to other
  // sources.
  return log ? parse_pts_times(*log) : std::vector<std::int64_t>{};
}

std::vector<std::int64_t> keyframe_times(const fs::path& video) {
  // -skip_frame nokey stands before -i because it is a decoder option of the input: only key
  // frames are decoded.
  auto log = ffmpeg_log({"-hide_banner", "-nostats", "-skip_frame", "nokey", "-an", "-i", video.string(), "-vf",
                         fmt::format("scale={}:-2,showinfo", kFrameWidth), "-f", "null", "-"});
  return log ? parse_pts_times(*log) : std::vector<std::int64_t>{};
}

std::vector<core::SceneMark> drop_near_duplicates(const fs::path& video, std::vector<core::SceneMark> marks,
                                                  const std::stop_token& stop) {
  std::vector<std::optional<Signature>> signatures;
  for (const auto& mark : marks) {
    // Each signature costs one ffmpeg run, so the stop is checked per mark. The empty list
    // returned here looks like "no marks"; the caller must check the token again to tell them
    // apart.
    if (stop.stop_requested()) return {};
    signatures.push_back(frame_signature(video, mark.t_ms));
  }
  const auto keep = keep_distinct(signatures);
  std::vector<core::SceneMark> kept;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(marks[i]));
  }
  return kept;
}

}  // namespace

core::CoreResult<std::optional<core::SceneMarksRow>> detect_scene_marks(core::Store& store, std::string_view media_id,
                                                                         std::stop_token stop) {
  const auto stopped = [&] { return core_fail(CoreError::io("scene detection stopped: the app is quitting")); };
  auto item = core::get_media_item(store, media_id);
  if (!item) return core_fail(item.error());
  if (!*item) return core_fail(CoreError::not_found(fmt::format("media item {} not found", media_id)));
  if ((*item)->kind != "video") return std::nullopt;
  // The row may come from another device or program: a path that leaves the library folder
  // counts as a missing file.
  auto video = core::library_file_path(store.media_root(), (*item)->rel_path);
  if (!video) return std::nullopt;
  struct stat info {};
  if (::stat(video->c_str(), &info) != 0) return std::nullopt;
  // Checked before the long ffmpeg passes, so an unusable hash fails early and with nothing
  // deleted.
  auto folder_rel = frame_folder_rel((*item)->sha256);
  if (!folder_rel) return core_fail(CoreError::io(folder_rel.error()));

  const auto budget = mark_budget((*item)->duration_ms);
  if (!budget.has_duration()) {
    logging::log(logging::Area::Scene, "{}: no usable duration — budgeting at the {}-mark cap", video->string(), kMaxBudget);
  }
  auto scene_changes = scene_change_times(*video);
  if (stop.stop_requested()) return stopped();
  // Absent means the key frames were not looked for, empty means none were found;
  // choose_candidates treats the two differently.
  std::optional<std::vector<std::int64_t>> keyframes;
  if (scene_changes.size() < kEnoughCandidates) keyframes = keyframe_times(*video);
  if (stop.stop_requested()) return stopped();
  auto choice = choose_candidates(std::move(scene_changes), keyframes, budget, (*item)->duration_ms);
  auto selection = select_scene_marks(std::move(choice.times), budget.used, choice.strategy);
  auto marks = drop_near_duplicates(*video, std::move(selection.marks), stop);
  // The last stop check: once the folder is emptied the run goes on, so that the files and the
  // stored row match.
  if (stop.stop_requested()) return stopped();

  const fs::path folder = store.media_root() / *folder_rel;
  std::error_code ignored;
  // This also removes the content's on-demand cue frames, which live in the same folder.
  fs::remove_all(folder, ignored);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder)) {
    return core_fail(CoreError::io(fmt::format("{}: {}", folder.string(), error ? error.message() : "not a folder")));
  }
  std::vector<core::SceneMark> written;
  for (auto& mark : marks) {
    // Numbered by the frames written, not by the loop: if the second of three cuts fails, the
    // files are 000.jpg and 001.jpg, without a gap.
    const std::string name = fmt::format("{:03}.jpg", written.size());
    if (!cut_frame(*video, mark.t_ms, fmt::format("scale={}:-2", kFrameWidth), folder / name)) continue;
    mark.frame_rel_path = fmt::format("{}/{}", *folder_rel, name);
    written.push_back(std::move(mark));
  }
  // The row is stored even when no frame could be cut, then with an empty set of marks.
  auto row = core::set_scene_marks(store, media_id, core::scene_marks_json(written),
                                   scene_params_json(budget, selection.candidates, choice.strategy));
  if (!row) return core_fail(row.error());
  return std::move(*row);
}

}  // namespace quorvane::scenes
