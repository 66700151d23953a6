/*
 * Answers a frame request from two sources: stored marks, narrowed by time window, file presence
 * and maximum count, and frames cut by ffmpeg at the requested times. The stored half only reads;
 * the on-demand half writes cue files into the content's frame folder and then prunes older ones.
 * The window and the maximum do not touch the on-demand frames, and the width and region do not
 * touch the stored ones.
 */
#include "scenes/scene_frames.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/library_listing.hpp"
#include "core/library_path.hpp"
#include "scenes/frame_cache.hpp"

namespace quorvane::scenes {

namespace fs = std::filesystem;
using core::CoreError;
using core::core_fail;
using core::SceneMark;

namespace {

// A stored path is served only when it plainly stays inside the library folder and the file is
// there.
std::optional<fs::path> stored_frame(const fs::path& media_root, const std::string& rel_path) {
  // A plain text search, so a name such as "a..b.jpg" is refused too.
  if (rel_path.find("..") != std::string::npos || rel_path.starts_with('/')) return std::nullopt;
  auto path = core::library_file_path(media_root, rel_path);
  std::error_code error;
  if (!path || !fs::exists(*path, error)) return std::nullopt;
  return *path;
}

std::vector<SceneMark> stored_marks(const fs::path& media_root, const std::string& marks_json,
                                    const SceneFramesQuery& query) {
  std::vector<SceneMark> kept;
  for (auto& mark : core::parse_scene_marks(marks_json)) {
    // Both ends are inclusive: a window from 1000 to 2000 keeps marks at exactly 1000 and 2000.
    if (query.start_ms && mark.t_ms < *query.start_ms) continue;
    if (query.end_ms && mark.t_ms > *query.end_ms) continue;
    // Marks without a file go before the thinning below, so max_frames counts frames that can be
    // served.
    auto path = stored_frame(media_root, mark.frame_rel_path);
    if (!path) continue;
    mark.frame_rel_path = path->string();
    kept.push_back(std::move(mark));
  }
  // A maximum of 0 gives an empty sample and so removes every stored mark. With five marks at
  // different times and a maximum of 3, the first, third and fifth stay.
  if (query.max_frames && *query.max_frames < kept.size()) {
    std::vector<std::int64_t> times;
    for (const auto& mark : kept) times.push_back(mark.t_ms);
    const auto sample = sample_evenly(times, *query.max_frames);
    std::erase_if(kept, [&](const SceneMark& mark) { return std::find(sample.begin(), sample.end(), mark.t_ms) == sample.end(); });
  }
  return kept;
}

// Cut into the item's frame folder; nothing when the folder or the item's file is unusable.
std::vector<SceneMark> cue_marks(const fs::path& media_root, const core::MediaItem& item, const SceneFramesQuery& query) {
  auto folder_rel = frame_folder_rel(item.sha256);
  auto video = core::library_file_path(media_root, item.rel_path);
  if (!folder_rel || !video) return {};
  const fs::path folder = media_root / *folder_rel;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder)) return {};
  // A region that used_region rejects gives whole frames, not an error. The name and the filters
  // both take the clamped region, which keeps them in step.
  const auto region = used_region(query.region);
  const auto filters = cue_filters(query.width, region);
  std::vector<SceneMark> cut;
  std::vector<fs::path> fresh;
  for (auto t : cue_times(query.timestamps_ms)) {
    fs::path output = folder / cue_file_name(t, query.width, region);
    // Cut again even when the file exists, which also makes it count as new when files are pruned.
    // A time that yields no frame is left out and the others go on.
    if (!cut_frame(*video, t, filters, output)) continue;
    cut.push_back({t, output.string(), "cue"});
    fresh.push_back(std::move(output));
  }
  // Pruned once after the loop, when `fresh` holds all of this request's files, so no path in the
  // answer is deleted.
  if (!fresh.empty()) prune_cue_frames(folder, fresh);
  return cut;
}

}  // namespace

core::CoreResult<std::vector<SceneMark>> scene_frames_reply(core::Store& store, std::string_view media_id,
                                                            const SceneFramesQuery& query) {
  auto item = core::get_media_item(store, media_id);
  if (!item) return core_fail(item.error());
  if (!*item) return core_fail(CoreError::not_found(fmt::format("media item {} not found", media_id)));
  auto row = core::read_scene_marks(store, media_id);
  if (!row) return core_fail(row.error());
  // An item without a stored row is no error: it has no stored marks, and on-demand frames are
  // still cut.
  auto marks = *row ? stored_marks(store.media_root(), (*row)->marks_json, query) : std::vector<SceneMark>{};
  if (!query.timestamps_ms.empty()) {
    auto cut = cue_marks(store.media_root(), **item, query);
    marks.insert(marks.end(), std::make_move_iterator(cut.begin()), std::make_move_iterator(cut.end()));
  }
  // The stored marks were inserted first; a stable sort is needed to keep them ahead at equal
  // times.
  std::stable_sort(marks.begin(), marks.end(), [](const SceneMark& a, const SceneMark& b) { return a.t_ms < b.t_ms; });
  return marks;
}

}  // namespace quorvane::scenes
