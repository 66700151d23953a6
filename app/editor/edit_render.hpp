#pragma once
// An item's edit draft rendered into a new library item "{title} (edited)": the kept stretches
// cut out and joined in one ffmpeg pass at the source's own size and rate. The source item and
// its draft are never changed. Only the draft's own cuts, deletions and trim count; a clip tray
// is the timeline render's.
#include <string_view>

#include "core/media_item.hpp"
#include "editor/editor_sources.hpp"

namespace quorvane::editor {

// Blocks for the whole render (a blocking-pool thread). The caller announces the new item.
Result<core::MediaItem> render_edits(RenderEnv& env, std::string_view media_id);

}  // namespace quorvane::editor
