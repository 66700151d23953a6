#pragma once
// The transcription run and transcript commands: transcribe_media, transcription_cancel,
// get_transcript, has_transcript, transcription_in_flight and had_prior_diarization. The run
// commands work on the managed TranscriptionRuns; the readers only on the store.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "core/store.hpp"
#include "runtime/result.hpp"

namespace quorvane::transcribe {

class TranscriptionRuns;
class WhisperModels;

void register_transcript_commands(commands::Dispatcher& dispatcher);

// transcribe_media's body: claims the item's job and starts its run, or answers the run in
// flight ({mediaId, state, attempt, alreadyRunning, ...}); a named model must be known and
// downloaded.
Result<nlohmann::ordered_json> transcribe_media_reply(TranscriptionRuns& runs, const WhisperModels& models,
                                                      core::Store& store, const std::string& media_id,
                                                      const std::optional<std::string>& language,
                                                      const std::optional<std::string>& model);

// The agent tool's way in, as managed state: no model named (the selected one runs).
struct TranscriptionTools {
  std::function<Result<nlohmann::ordered_json>(const std::string& media_id, const std::optional<std::string>& language)>
      transcribe_media;
};

}  // namespace quorvane::transcribe
