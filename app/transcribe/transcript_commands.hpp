#pragma once
// The transcription run and transcript commands: transcribe_media, transcription_cancel,
// get_transcript, has_transcript, transcription_in_flight and had_prior_diarization. The run
// commands work on the managed TranscriptionRuns; the readers only on the store.
#include "commands/dispatcher.hpp"

namespace quorvane::transcribe {

void register_transcript_commands(commands::Dispatcher& dispatcher);

}  // namespace quorvane::transcribe
