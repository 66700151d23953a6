#include "transcribe/transcription_runs.hpp"

#include <chrono>
#include <ctime>
#include <exception>
#include <iomanip>
#include <sstream>

#include <fmt/format.h>

#include "core/library_listing.hpp"
#include "core/transcripts.hpp"
#include "runtime/log.hpp"
#include "transcribe/local_transcription.hpp"

namespace quorvane::transcribe {
namespace {

using logging::Area;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kBacklogWindow = std::chrono::seconds(604'800);

float seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<float>(SteadyClock::now() - start).count();
}

// "%Y-%m-%d %H:%M:%S" read as UTC; none when the text does not parse.
std::optional<std::chrono::system_clock::time_point> parse_sqlite_utc(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  if (in.fail()) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

nlohmann::json empty_reason_text(const std::optional<EmptyReason>& reason) {
  if (!reason) return nullptr;
  switch (*reason) {
    case EmptyReason::NoAudio: return "noAudio";
    case EmptyReason::Silence: return "silence";
    case EmptyReason::SpeechButNoTranscript: return "speechButNoTranscript";
    case EmptyReason::Undetermined: return "undetermined";
  }
  return "undetermined";
}

std::optional<std::string> stored_empty_reason(const std::optional<EmptyReason>& reason) {
  const nlohmann::json text = empty_reason_text(reason);
  if (!text.is_string()) return std::nullopt;
  return text.get<std::string>();
}

void TranscriptionRuns::emit(const std::string& name, const nlohmann::json& payload) {
  (void)services_.app.emit_all(name, payload);
}

core::ClaimOutcome TranscriptionRuns::queue_transcription(const std::string& media_id,
                                                          std::optional<std::string> language,
                                                          std::optional<std::string> model) {
  auto outcome = core::claim_transcription_job(*services_.store, media_id);
  if (std::holds_alternative<core::Claimed>(outcome)) {
    services_.runtime.spawn_blocking(
        [self = shared_from_this(), media_id, language = std::move(language), model = std::move(model)] {
          self->run_transcription(media_id, language, model);
        });
  }
  return outcome;
}

void TranscriptionRuns::transcribe_imported_items(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (std::holds_alternative<core::Claimed>(core::claim_transcription_job(*services_.store, id))) {
      run_transcription(id);
    }
  }
}

void TranscriptionRuns::transcription_backlog() {
  const auto cutoff = services_.clock.wall_now() - kBacklogWindow;
  // A day before the cutoff's date: every time that parses within the window sorts after it.
  const std::time_t since = std::chrono::system_clock::to_time_t(cutoff - std::chrono::days(1));
  std::tm since_tm{};
  gmtime_r(&since, &since_tm);
  auto rows = core::transcription_presence(
      *services_.store, fmt::format("{:04}-{:02}-{:02}", since_tm.tm_year + 1900, since_tm.tm_mon + 1, since_tm.tm_mday));
  if (!rows) {
    logging::log(Area::Whisper, "backfill: presence query failed: {}", rows.error().text());
    return;
  }
  std::vector<std::string> kept;
  for (const auto& row : *rows) {
    if (row.has_transcript) continue;  // the query reads only audio and video items
    const auto created = parse_sqlite_utc(row.created_at);
    if (created && *created >= cutoff) kept.push_back(row.id);
  }
  if (kept.empty()) return;
  for (const auto& id : kept) {
    if (quitting().stop_requested()) return;
    if (!std::holds_alternative<core::Claimed>(core::claim_transcription_job(*services_.store, id))) continue;
    logging::log(Area::Whisper, "backfill: transcribing {} (no transcript at startup)", id);
    run_transcription(id);
  }
  logging::log(Area::Whisper, "backfill: complete, {} item(s) processed", kept.size());
}

TranscriptionRuns::CancelFlag TranscriptionRuns::register_cancel_flag(const std::string& media_id) {
  auto flag = std::make_shared<std::stop_source>();
  std::lock_guard lock(cancels_mutex_);
  cancels_.insert_or_assign(media_id, flag);
  return flag;
}

void TranscriptionRuns::remove_cancel_flag(const std::string& media_id, const CancelFlag& flag) {
  std::lock_guard lock(cancels_mutex_);
  auto it = cancels_.find(media_id);
  if (it != cancels_.end() && it->second == flag) cancels_.erase(it);
}

Status TranscriptionRuns::cancel(const std::string& media_id) {
  std::lock_guard lock(cancels_mutex_);
  auto it = cancels_.find(media_id);
  if (it == cancels_.end()) return fail(fmt::format("no transcription in flight for {}", media_id));
  it->second->request_stop();
  return {};
}

void TranscriptionRuns::run_transcription(const std::string& media_id, std::optional<std::string> language,
                                          std::optional<std::string> model,
                                          std::optional<TranscriptionResult> prepared) {
  core::Store& store = *services_.store;
  if (auto marked = core::mark_transcription_job_running(store, media_id); !marked) {
    logging::log(Area::Whisper, "{}: could not mark the transcription job running: {}", media_id,
                 marked.error().text());
  } else if (*marked == 0) {
    logging::log(Area::Whisper, "{}: job row no longer holds this run's claim", media_id);
  }
  const auto started = SteadyClock::now();
  emit("transcribe:started", {{"mediaId", media_id}});

  const CancelFlag flag = register_cancel_flag(media_id);
  // Quitting cancels the run, so the task runtime never waits on a transcription at exit.
  std::stop_callback on_quit(quitting(), [flag] { flag->request_stop(); });
  const std::stop_token cancel = flag->get_token();

  Result<RunOutcome> outcome = fail("");
  // A run cancelled while it waits leaves the line at once: its row settles now, not when
  // the run ahead of it ends.
  if (auto held = permit_.acquire(cancel); !held) {
    outcome = fail(std::string(kCancelled));
  } else {
    try {
      if (prepared) {
        outcome = cancel.stop_requested() ? fail(std::string(kCancelled))
                                          : save_transcription_result(media_id, *prepared);
      } else {
        outcome = transcribe_local_or_cloud(media_id, language, model, cancel);
      }
    } catch (const std::exception& error) {
      outcome = fail(fmt::format("transcription task panicked: {}", error.what()));
    }
    // A model download or a decode cut short by the flag reports its own words.
    if (!outcome && cancel.stop_requested()) outcome = fail(std::string(kCancelled));
  }

  const float elapsed = seconds_since(started);
  if (outcome) {
    logging::log(Area::Whisper, "{}: transcription done in {:.1f}s ({} segment(s))", media_id, elapsed,
                 outcome->segments);
    emit("transcribe:done", {{"mediaId", media_id},
                             {"segments", outcome->segments},
                             {"emptyReason", empty_reason_text(outcome->empty_reason)}});
    if (outcome->segments > 0) {
      if (auto speakers = services_.app.state().get<SpeakerHandOff>(); speakers && speakers->transcript_saved) {
        speakers->transcript_saved(media_id);
      }
    }
  } else if (outcome.error() == kCancelled) {
    logging::log(Area::Whisper, "transcription of {} cancelled after {:.1f}s (incl. queue wait)", media_id, elapsed);
    core::settle_transcription_job(store, media_id, std::string(kCancelled));
    emit("transcribe:error", {{"mediaId", media_id}, {"error", std::string(kCancelled)}, {"cancelled", true}});
  } else {
    logging::log(Area::Whisper, "transcription of {} failed in {:.1f}s (incl. queue wait): {}", media_id, elapsed,
                 outcome.error());
    core::settle_transcription_job(store, media_id, outcome.error());
    emit("transcribe:error", {{"mediaId", media_id}, {"error", outcome.error()}});
  }
  remove_cancel_flag(media_id, flag);
}

OnDeviceServices TranscriptionRuns::device_services() {
  WhisperModels& models = *services_.models;
  return OnDeviceServices{
      .models = models.library,
      .downloads = models.downloads,
      .cache = models.cache,
      .clock = services_.clock,
      .emit = [this](const std::string& name, const nlohmann::json& payload) { emit(name, payload); },
      .runtime = &services_.runtime,
      .quitting = models.quitting(),
      .ffmpeg = services_.ffmpeg,
      .standby = &models.standby,
  };
}

Result<TranscriptionResult> TranscriptionRuns::transcribe_file(LocalTranscriptionRequest request) {
  std::stop_source stop;
  std::stop_callback on_cancel(request.cancel, [&stop] { stop.request_stop(); });
  std::stop_callback on_quit(quitting(), [&stop] { stop.request_stop(); });
  request.cancel = stop.get_token();
  auto held = permit_.acquire(request.cancel);
  if (!held) return fail(std::string(kCancelled));
  return transcribe_locally(request, device_services());
}

core::ClaimOutcome TranscriptionRuns::queue_prepared_result(const std::string& media_id, TranscriptionResult result) {
  auto outcome = core::claim_transcription_job(*services_.store, media_id);
  if (std::holds_alternative<core::Claimed>(outcome)) {
    services_.runtime.spawn_blocking([self = shared_from_this(), media_id, result = std::move(result)]() mutable {
      self->run_transcription(media_id, std::nullopt, std::nullopt, std::move(result));
    });
  }
  return outcome;
}

Result<RunOutcome> TranscriptionRuns::transcribe_on_device(const std::string& media_id,
                                                           const std::optional<std::string>& language,
                                                           const std::optional<std::string>& model,
                                                           std::stop_token cancel) {
  if (cancel.stop_requested()) return fail(std::string(kCancelled));
  auto item = core::get_media_item(*services_.store, media_id);
  if (!item) return fail(item.error().text());
  if (!*item) return fail(fmt::format("media item {} not found", media_id));

  const LocalTranscriptionRequest request{
      .item_path = services_.store->media_root() / (*item)->rel_path,
      .kind = (*item)->kind,
      .known_duration_ms = (*item)->duration_ms,
      .language = language,
      .model = model,
      .cancel = cancel,
      .media_id = media_id,
  };
  auto result = transcribe_locally(request, device_services());
  if (!result) return fail(result.error());
  // Cancelled after the decode: nothing is saved.
  if (cancel.stop_requested()) return fail(std::string(kCancelled));
  return save_transcription_result(media_id, *result);
}

Result<RunOutcome> TranscriptionRuns::save_transcription_result(const std::string& media_id,
                                                                const TranscriptionResult& result) {
  try {
    return finish_transcription(media_id, result);
  } catch (const std::exception& error) {
    return fail(fmt::format("transcript save task panicked: {}", error.what()));
  }
}

Result<RunOutcome> TranscriptionRuns::finish_transcription(const std::string& media_id,
                                                           const TranscriptionResult& result) {
  const auto started = SteadyClock::now();
  const bool empty = result.empty_reason.has_value();
  core::Store& store = *services_.store;

  auto item = core::get_media_item(store, media_id);
  if (!item) return fail(item.error().text());
  // The item went away while it was transcribed: a failure, so the front end does not show a
  // transcript that was never kept.
  if (!*item) return fail(std::string(kMediaRemoved));

  core::NewTranscript row{.media_id = media_id,
                          .lang = result.lang,
                          .text = result.text,
                          .segments_json = result.segments_json,
                          .model = result.model,
                          .detection = std::nullopt,
                          .empty_reason = stored_empty_reason(result.empty_reason)};
  if (result.lang_flagged) row.detection = core::LanguageDetection{result.lang_confidence, *result.lang_flagged};
  if (auto saved = core::save_transcript(store, row); !saved) return fail(saved.error().text());
  if (empty) return RunOutcome{0, result.empty_reason};

  const float save_seconds = seconds_since(started);
  hand_off_to_enrichment(media_id, result.text);
  const float title_seconds = seconds_since(started) - save_seconds;

  const float total = result.total_seconds + save_seconds + title_seconds;
  std::string audio = "audio=? rtf=?";
  if (result.duration_ms) {
    const float audio_seconds = static_cast<float>(*result.duration_ms) / 1000.0f;
    const float rtf = total > 0 ? audio_seconds / total : 0.0f;
    audio = fmt::format("audio={:.0f}s rtf={:.2f}x", audio_seconds, rtf);
  }
  logging::log(Area::Whisper,
               "{}: done in {:.1f}s (decode {:.1f}s, load {:.1f}s, vad {:.1f}s, infer {:.1f}s, save {:.1f}s, title "
               "{:.1f}s) model={} {}",
               media_id, total, result.decode_seconds, result.routing_seconds, result.vad_seconds,
               result.inference_seconds, save_seconds, title_seconds, result.model, audio);
  return RunOutcome{result.segment_count, std::nullopt};
}

void TranscriptionRuns::hand_off_to_enrichment(const std::string& media_id, const std::string& text) {
  auto enrichment = services_.app.state().get<EnrichmentHandOff>();
  if (!enrichment) return;
  int due_after_speakers = 0;
  if (enrichment->enrich_after_transcription) due_after_speakers = enrichment->enrich_after_transcription(media_id, text);
  if (due_after_speakers != 1 && enrichment->generate_auto_title) enrichment->generate_auto_title(media_id, text);
}

}  // namespace quorvane::transcribe
