/*
 * Works out an item's progress from the store: the transcript answers the first two steps, one
 * annotation listing per kind answers the other three, and the first store error is passed on in
 * place of a status.
 */
#include "enrich/pipeline_status.hpp"

#include "core/annotations.hpp"
#include "core/transcripts.hpp"
#include "core/unicode_case.hpp"

namespace quorvane::enrich {
namespace {

using json_forms::StepState;

StepState step(bool done) { return done ? StepState::Done : StepState::Pending; }

// Stored names count unless blank or exactly {}; failing that, the segments text is searched for
// the speaker key without parsing, so white space before the colon would hide it.
bool names_speakers(const core::Transcript& transcript) {
  if (transcript.speaker_names_json) {
    const std::string_view names = core::trim_unicode_white_space(*transcript.speaker_names_json);
    if (!names.empty() && names != "{}") return true;
  }
  return transcript.segments_json && transcript.segments_json->find("\"speaker\":") != std::string::npos;
}

}  // namespace

Result<json_forms::PipelineStatus> pipeline_status(core::Store& store, std::string_view media_id) {
  auto transcript = core::transcript_for_media(store, media_id);
  if (!transcript) return fail(transcript.error().text());
  json_forms::PipelineStatus status;
  status.transcribed = step(transcript->has_value());
  status.speakers = step(transcript->has_value() && names_speakers(**transcript));
  // Paired by index with names below, so both lists must keep the same order.
  StepState* kinds[] = {&status.summary, &status.chapters, &status.tasks};
  const char* names[] = {"summary", "chapters", "tasks"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto rows = core::list_media_annotations(store, media_id, std::string(names[i]));
    if (!rows) return fail(rows.error().text());
    *kinds[i] = step(!rows->empty());
  }
  return status;
}

}  // namespace quorvane::enrich
