#pragma once
// The replies the editor's commands and its agent tools share: the draft of an item, and a render
// whose new item is announced ("library:changed" with "edit"), handed to transcription and
// answered as MediaItem JSON.
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/edit_drafts.hpp"
#include "core/media_item.hpp"
#include "core/store.hpp"
#include "editor/editor_sources.hpp"
#include "runtime/result.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/shell.hpp"

namespace quorvane::editor {

// The item's live draft in its canonical form, or null when it has none.
Result<nlohmann::ordered_json> edits_reply(core::Store& store, std::string_view media_id);

// The sections of one clip's edits as the editor shows them, over the length the render uses:
// {durationMs, keptMs, sections: [{start, end, startMs, endMs, key, deleted, deletedBy}],
// kept: [{startMs, endMs}]}. The cuts are normalised and checked as a save does them, so
// keptMs is the length the render of the saved draft keeps.
Result<nlohmann::ordered_json> sections_reply(core::Store& store, std::string_view media_id,
                                              const core::ClipEdits& edits);

using RenderJob = std::function<Result<core::MediaItem>(RenderEnv&)>;

// Runs the job on the calling thread (it blocks for the whole render), then announces its item.
Result<nlohmann::ordered_json> render_reply(shell::Shell& app, TaskRuntime& runtime, core::Store& store,
                                            RenderChildren& children, const RenderJob& job);

}  // namespace quorvane::editor
