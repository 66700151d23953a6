#pragma once
// The editor's commands and its subsystem record: get_edits and save_edits (the item's draft,
// answered in its canonical form), render_edits, render_timeline and stitch_media (each answers
// the new item once it is in the library, announces "library:changed" ("edit") and hands it to
// transcription), cancel_render (optionally only one item's render), detect_silences,
// prepare_editor_assets and media_has_audio. Everything that reads files or runs ffmpeg runs on
// the blocking pool.
#include "runtime/task_runtime.hpp"
#include "startup/subsystem_record.hpp"

namespace quorvane::editor {

void register_editor_commands(commands::Dispatcher& dispatcher);

// The commands; the running-render registry and the agent tools' bodies (editor_tools.hpp) as
// managed state.
startup::SubsystemRecord subsystem(TaskRuntime& runtime);

}  // namespace quorvane::editor
