#pragma once
// One on-device transcription of a library item: decode to 16 kHz mono, speech regions from
// the Silero VAD, chunks cut at silences of 30 s or more, the model and language route (with
// the language vote), glossary, decoding, the speech-overlap filter, escalation of an
// English-only model that heard nothing, the quality gate, label strip and dictionary.
//
// A run ends with a result (possibly an empty transcript with its reason) or an error text;
// "cancelled" is a cancelled run. An item without audio or speech ends before any whisper
// model is loaded. A VAD failure only removes the speech filtering from the run. Speech
// detection runs while ffmpeg decodes, so decode_seconds holds most of its time and
// vad_seconds what was left once the decoding ended. With the language known beforehand, the
// decoding of the first chunks starts as soon as the detection has settled them, while it goes
// on over the rest of the audio; the first chunk's starts once a few seconds of silence follow
// its speech, and is dropped (the grown chunk decoded afresh) when speech resumes within the
// gap. While ffmpeg starts, before its first samples, the VAD model is loaded and, with the
// language known and the route's model already loaded, the first early decoding's whisper state
// is made and its thread count tried. The chunks, the decoding and the transcript are those of a
// run that waited.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "transcribe/decoding.hpp"
#include "transcribe/events.hpp"
#include "transcribe/language_settings.hpp"
#include "transcribe/model_catalogue.hpp"
#include "transcribe/speech_regions.hpp"
#include "transcribe/whisper_cache.hpp"

namespace quorvane::transcribe {

class StandbyDecoder;

enum class EmptyReason { NoAudio, Silence, SpeechButNoTranscript, Undetermined };
std::string_view empty_reason_name(EmptyReason reason);

struct PipelineRequest {
  std::optional<std::int64_t> known_duration_ms;
  std::filesystem::path item_path;
  std::string log_name;
  std::optional<std::string> progress_media_id;  // none: no progress events
  std::stop_token cancel;
  std::filesystem::path default_model_file;
  std::string default_model_id;
  std::string default_model_label;
  bool override_model = false;  // the file was forced; no routing
  std::optional<std::string> language;
  std::string fallback_language;
  LangModels lang_models;
  std::optional<std::string> requested_model;
  std::optional<std::filesystem::path> vad_model;
  std::optional<int> decode_threads;  // none: the decoding's own rule (benches fix it to compare runs)
};

struct TranscriptionResult {
  std::optional<std::int64_t> duration_ms;
  std::string text;
  std::string segments_json = "[]";
  std::string model;
  std::optional<std::string> lang;
  double lang_confidence = 0;  // meaningful only when lang_flagged has a value
  std::optional<bool> lang_flagged;
  std::size_t segment_count = 0;
  float decode_seconds = 0;
  float vad_seconds = 0;
  float routing_seconds = 0;
  float inference_seconds = 0;
  float total_seconds = 0;
  std::optional<EmptyReason> empty_reason;
};

struct PipelineServices {
  const ModelLibrary& models;
  WhisperContextCache& cache;
  Clock& clock;  // progress throttling
  EventSink emit;
  std::string ffmpeg;  // empty: found on the usual paths
  StandbyDecoder* standby = nullptr;  // none: each run starts its own ffmpeg
};

Result<TranscriptionResult> run_whisper_pipeline(const PipelineRequest& request, const PipelineServices& services);

// Regions clamped to the audio, joined unless 30 s or more of silence lies between them.
std::vector<Span> merge_regions_into_chunks(std::span<const Span> regions, std::int64_t audio_ms);
// From the probabilities of the first windows of some audio, the chunks that the whole audio's
// probabilities are certain to begin with: those ending 31 s or more before the windows seen so
// far end, as no speech after them can reach back that far.
std::vector<Span> settled_chunks(std::span<const float> probabilities);
// The chunks of the first windows of some audio as they stand: `settled` of them are certain,
// the rest may still grow or join while more audio comes.
struct ChunksSoFar {
  std::vector<Span> chunks;
  std::size_t settled = 0;
  std::int64_t seen_ms = 0;
  // The first chunk's speech has ended and `quiet_ms` or more of the windows seen follow it.
  bool first_is_quiet(std::int64_t quiet_ms) const;
};
ChunksSoFar chunks_so_far(std::span<const float> probabilities);
// Segments that overlap some region; all of them without regions.
std::vector<Seg> keep_segments_in_speech(std::vector<Seg> segments, const std::optional<std::vector<Span>>& regions);
TranscriptionResult empty_result(const PipelineRequest& request, EmptyReason reason);

// The routing ladder's decision: which model decodes (none: the default file) in which language.
struct RouteInputs {
  bool override_model = false;
  std::optional<std::string> requested_model;
  std::optional<std::string> language;
  const LangModels* lang_models = nullptr;
  std::string default_model_id;
};
struct RouteChoice {
  std::optional<std::string> model_id;  // none or the default id: the default model file
  std::optional<std::string> language;
  std::optional<LanguageVote> vote;     // when the route took a vote
};
// `vote` loads the default model and votes; its error ends the route.
Result<RouteChoice> choose_route(const RouteInputs& inputs, const std::function<bool(std::string_view id)>& downloaded,
                                 const std::function<Result<std::optional<LanguageVote>>()>& vote);

}  // namespace quorvane::transcribe
