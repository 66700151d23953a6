#pragma once
#include "commands/dispatcher.hpp"

namespace quorvane::commands {

// Item notes and the user's summary (annotations): save_note, update_note, delete_note,
// list_notes, save_summary. Notes taken during a recording: get_notes, update_recording_note,
// delete_recording_note, note_counts. Every change announces "library:changed" ("note", or
// "summary" for a saved summary) once the store has it; the two listings over the whole item
// or library run on the blocking pool.
void register_note_commands(Dispatcher& dispatcher);

}  // namespace quorvane::commands
