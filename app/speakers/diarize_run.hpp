#pragma once
// One diarization of one item, on the calling (blocking) thread, in five phases: "decode" (the
// audio as 16 kHz mono), "segment" (the library's diarization on a thread of its own),
// "consolidate" (skipped when the caller fixed the speaker count), "overlay" (turns stored, then
// laid over the transcript's segments) and "suggest" (names from voice profiles). Every run
// ends with one "[diarize] {id}: done in ..." or "[diarize] {id}: failed in ... at {phase}: ..."
// line.
//
// The segments written are those of the transcript the job read. When a newer transcription
// replaced that transcript meanwhile, the freshly stored turns are laid over the newer
// segments instead, so old segments never land on a new transcript.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/store.hpp"
#include "core/voice_profiles.hpp"
#include "runtime/result.hpp"
#include "speakers/diarization_models.hpp"
#include "speakers/overlay.hpp"
#include "speakers/speaker_engine.hpp"

namespace quorvane::speakers {

struct DiarizeInput {
  std::filesystem::path media_path;
  ModelPaths models;
  std::string media_id;
  std::optional<std::int32_t> speaker_count;
  std::string transcript_id;  // the live transcript as the job read it
  std::string segments_json;
  std::vector<core::VoiceExemplar> profiles;
  std::stop_token cancel;  // quitting: the run ends with "cancelled" at its next check
};

struct DiarizeOutcome {
  std::size_t speakers = 0;
  std::map<std::int32_t, SpeakerSuggestion> suggestions;
};

struct RunServices {
  std::shared_ptr<core::Store> store;
  std::shared_ptr<SpeakerEngine> engine;
  std::string ffmpeg;  // empty: found on the usual paths
};

Result<DiarizeOutcome> diarize_media(const RunServices& services, const DiarizeInput& input);

}  // namespace quorvane::speakers
