#include "transcribe/transcript_commands.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "commands/common_args.hpp"
#include "commands/replies.hpp"
#include "core/library_listing.hpp"
#include "core/transcript_jobs.hpp"
#include "core/transcripts.hpp"
#include "core/unicode_case.hpp"
#include "transcribe/transcription_runs.hpp"

namespace quorvane::transcribe {
namespace {

using commands::CommandContext;
using commands::MediaIdArgs;
using commands::Reply;

struct TranscribeArgs {
  std::string mediaId;
  std::optional<std::string> language;
  std::optional<std::string> model;
};
const auto& record_reader(std::type_identity<TranscribeArgs>) {
  static const auto reader = RecordReader<TranscribeArgs>("TranscribeArgs")
                                 .field("mediaId", &TranscribeArgs::mediaId)
                                 .field("language", &TranscribeArgs::language)
                                 .field("model", &TranscribeArgs::model);
  return reader;
}

nlohmann::ordered_json claim_reply(const std::string& media_id, const core::ClaimOutcome& outcome) {
  nlohmann::ordered_json reply{{"mediaId", media_id}};
  if (const auto* claimed = std::get_if<core::Claimed>(&outcome)) {
    reply["state"] = "queued";
    reply["attempt"] = claimed->attempt;
    reply["alreadyRunning"] = false;
    if (claimed->attempt == 0) reply["unguarded"] = true;
    return reply;
  }
  const auto& in_flight = std::get<core::InFlight>(outcome);
  reply["state"] = in_flight.state;
  reply["attempt"] = in_flight.attempt;
  reply["startedAt"] = in_flight.started_at ? nlohmann::ordered_json(*in_flight.started_at) : nlohmann::ordered_json(nullptr);
  reply["alreadyRunning"] = true;
  return reply;
}

Reply transcribe_media(CommandContext& ctx, const TranscribeArgs& args) {
  auto runs = ctx.state<TranscriptionRuns>();
  if (!runs) return fail(runs.error());
  auto models = ctx.state<WhisperModels>();
  if (!models) return fail(models.error());
  auto store = commands::store_of(ctx);
  if (!store) return fail(store.error());
  return transcribe_media_reply(**runs, **models, **store, args.mediaId, args.language, args.model);
}

Reply transcription_cancel(CommandContext& ctx, const MediaIdArgs& args) {
  auto runs = ctx.state<TranscriptionRuns>();
  if (!runs) return fail(runs.error());
  return commands::null_or_text((*runs)->cancel(args.mediaId));
}

// An empty transcript carries why its run found nothing, so a page opened later can say so.
Reply get_transcript(CommandContext&, core::Store& store, const MediaIdArgs& args) {
  auto row = core::transcript_for_media(store, args.mediaId);
  if (!row) return fail(row.error().text());
  if (!*row) return nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json reply = core::transcript_json(**row);
  auto job = core::transcription_job_for_media(store, args.mediaId);
  if (!job) return fail(job.error().text());
  if (*job && (*job)->empty_reason) reply["emptyReason"] = *(*job)->empty_reason;
  return reply;
}

Reply has_transcript(CommandContext&, core::Store& store, const MediaIdArgs& args) {
  return commands::reply_or_text(core::has_transcript_text(store, args.mediaId),
                                 [](bool found) { return nlohmann::ordered_json(found); });
}

Reply had_prior_diarization(CommandContext&, core::Store& store, const MediaIdArgs& args) {
  return commands::reply_or_text(core::had_prior_diarization(store, args.mediaId),
                                 [](bool found) { return nlohmann::ordered_json(found); });
}

Reply transcription_in_flight(CommandContext&, core::Store& store, const MediaIdArgs& args) {
  return commands::reply_or_text(core::transcription_job_for_media(store, args.mediaId),
                                 [](const std::optional<core::TranscriptJob>& job) {
                                   return nlohmann::ordered_json(job && (job->state == "queued" || job->state == "running"));
                                 });
}

}  // namespace

Result<nlohmann::ordered_json> transcribe_media_reply(TranscriptionRuns& runs, const WhisperModels& models,
                                                      core::Store& store, const std::string& media_id,
                                                      const std::optional<std::string>& language,
                                                      const std::optional<std::string>& model) {
  auto item = core::get_media_item(store, media_id);
  if (!item) return fail(item.error().text());
  if (!*item) return fail(fmt::format("media item {} not found", media_id));

  std::optional<std::string> chosen;
  if (model) {
    std::string trimmed(core::trim_unicode_white_space(*model));
    if (!trimmed.empty()) {
      const ModelLibrary& library = models.library;
      if (!library.is_known_model(trimmed)) return fail(fmt::format("unknown whisper model '{}'", trimmed));
      if (!library.model_downloaded(trimmed)) {
        return fail(fmt::format("whisper model '{}' is not downloaded. Download it in Settings first.", trimmed));
      }
      chosen = std::move(trimmed);
    }
  }
  return claim_reply(media_id, runs.queue_transcription(media_id, language, chosen));
}

void register_transcript_commands(commands::Dispatcher& dispatcher) {
  dispatcher.add("transcribe_media", transcribe_media);
  dispatcher.add("transcription_cancel", transcription_cancel);
  dispatcher.add("get_transcript", commands::on_store(get_transcript));
  dispatcher.add("has_transcript", commands::on_store(has_transcript));
  dispatcher.add("transcription_in_flight", commands::on_store(transcription_in_flight));
  dispatcher.add("had_prior_diarization", commands::on_store(had_prior_diarization));
}

}  // namespace quorvane::transcribe
