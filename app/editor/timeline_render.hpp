#pragma once
// Several library videos joined into one new item in one ffmpeg pass, every piece normalised to
// the size and frame rate of one clip, silent stereo for clips without sound:
// - render_timeline: the clip tray of an item's draft, each clip cut by its own edits (the
//   owning item by the draft's top level), titled "{} (timeline)";
// - stitch_media: clips given in the call, each whole or cut to an in/out window, titled
//   "{} (stitched)" or "{} + {n} more (stitched)".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/media_item.hpp"
#include "editor/editor_sources.hpp"
#include "runtime/strict_json.hpp"

namespace quorvane::editor {

// One element of stitch_media's `clips`: absent inMs is 0, absent outMs the item's length.
struct StitchClipArg {
  std::string media_id;
  std::optional<std::uint64_t> in_ms;
  std::optional<std::uint64_t> out_ms;
};

inline const auto& record_reader(std::type_identity<StitchClipArg>) {
  static const auto reader = RecordReader<StitchClipArg>("StitchClipArg")
                                 .field("mediaId", &StitchClipArg::media_id)
                                 .field("inMs", &StitchClipArg::in_ms)
                                 .field("outMs", &StitchClipArg::out_ms);
  return reader;
}

// Both block for the whole render; the caller announces the new item.
Result<core::MediaItem> render_timeline(RenderEnv& env, std::string_view media_id);
Result<core::MediaItem> stitch_media(RenderEnv& env, const std::vector<StitchClipArg>& clips);

}  // namespace quorvane::editor
