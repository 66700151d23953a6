#pragma once
// The speaker commands: run_diarization, rename_speaker, the voice-profile commands
// (save_voice_profile, list_voice_profiles, delete_voice_profile, rename_voice_profile,
// set_voice_color, merge_voice_profiles), the speaker-name commands
// (count_transcripts_naming_speaker, rename_speaker_name_everywhere) and the diarization model
// commands (diarize_model_status, diarize_model_download, diarize_model_remove).
#include "commands/dispatcher.hpp"

namespace quorvane::speakers {

void register_speaker_commands(commands::Dispatcher& dispatcher);

}  // namespace quorvane::speakers
