#pragma once
// Transcript rows: at most one live row per media item. A save tombstones the live row and
// inserts a new one, in one transaction with the full-text row, the chunks and the job row.
// Every change of a row appends one "upsert" to the change log.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/core_error.hpp"
#include "core/store.hpp"

namespace quorvane::core {

struct Transcript {
  std::string id;
  std::string media_id;
  std::optional<std::string> lang;
  std::string text;
  std::optional<std::string> segments_json;
  std::optional<std::string> model;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> speaker_names_json;
  std::optional<double> lang_confidence;
  std::optional<bool> lang_flagged;
};

// Keys id, mediaId, lang, text, segmentsJson, model, createdAt, updatedAt, speakerNamesJson,
// langConfidence, langFlagged, in this order.
nlohmann::ordered_json transcript_json(const Transcript& transcript);

// The recogniser's probability behind the language, and whether it was still uncertain.
using LanguageDetection = std::pair<double, bool>;

struct NewTranscript {
  std::string media_id;
  std::optional<std::string> lang;
  std::string text;
  std::optional<std::string> segments_json;
  std::optional<std::string> model;
  std::optional<LanguageDetection> detection;
  // Why the text is empty ("silence", "speechButNoTranscript"...), kept on the item's job row so
  // a reopened item can still say it; none for a transcript with text.
  std::optional<std::string> empty_reason;
};

CoreResult<Transcript> save_transcript(Store& store, const NewTranscript& transcript);
// Read-only connection.
CoreResult<std::optional<Transcript>> transcript_for_media(Store& store, std::string_view media_id);

// Read-only connection. A live transcript whose text holds more than spaces, tabs and line
// breaks (other white space counts as text).
CoreResult<bool> has_transcript_text(Store& store, std::string_view media_id);
// Read-only connection. A transcript this item's later transcription replaced carried speakers.
CoreResult<bool> had_prior_diarization(Store& store, std::string_view media_id);

// The three updates return none, and write nothing, when the item has no live transcript.
// An empty (after trimming) name removes the speaker's entry.
CoreResult<std::optional<Transcript>> set_speaker_name(Store& store, std::string_view media_id,
                                                       std::int64_t speaker, std::string_view name);
CoreResult<std::optional<Transcript>> set_speaker_names_json(Store& store, std::string_view media_id,
                                                             std::string_view names_json);
CoreResult<std::optional<Transcript>> set_segments_json(Store& store, std::string_view media_id,
                                                        std::string_view segments_json);

// The segments written only while the live transcript is still the row the caller read
// (`transcript_id`): a transcription that replaced it in between keeps its own segments.
struct SegmentsUpdate {
  enum class Outcome { Written, NoLiveTranscript, Replaced };
  Outcome outcome = Outcome::NoLiveTranscript;
  std::optional<Transcript> live;  // Written: the row read back; Replaced: the newer row
};
CoreResult<SegmentsUpdate> set_segments_json_if_current(Store& store, std::string_view media_id,
                                                        std::string_view transcript_id, std::string_view segments_json);

// Write connection: the names of the newest tombstoned row, and the stored diarization turns.
CoreResult<std::optional<std::string>> latest_tombstoned_speaker_names(Store& store, std::string_view media_id);
CoreResult<std::optional<std::string>> load_diarization_turns(Store& store, std::string_view media_id);

// Appends the change-log entry on the caller's connection, inside the caller's transaction.
CoreStatus enqueue_transcript_sync(sqlite::Database& db, std::string_view transcript_id);

}  // namespace quorvane::core
