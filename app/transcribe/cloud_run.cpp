// The back-end choice of a transcription run and its cloud attempt. A cloud attempt is all or
// nothing: it saves a transcript (possibly empty) or fails before saving, and then the device
// transcribes from scratch.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/library_listing.hpp"
#include "core/transcripts.hpp"
#include "runtime/log.hpp"
#include "transcribe/audio_decode.hpp"
#include "transcribe/cloud_stt.hpp"
#include "transcribe/language_settings.hpp"
#include "transcribe/transcript_cleanup.hpp"
#include "transcribe/transcription_runs.hpp"

namespace quorvane::transcribe {

using logging::Area;

Result<core::SttConfig> TranscriptionRuns::stt_config() {
  if (auto source = services_.app.state().get<SttSettingsSource>(); source && source->load) return source->load();
  auto config = core::load_stt_settings(*services_.store);
  if (!config) return fail(config.error().text());
  return std::move(*config);
}

Result<RunOutcome> TranscriptionRuns::transcribe_local_or_cloud(const std::string& media_id,
                                                                const std::optional<std::string>& language,
                                                                const std::optional<std::string>& model,
                                                                std::stop_token cancel) {
  auto config = stt_config();
  if (!config) {
    logging::log(Area::Whisper, "STT config unreadable, transcribing on this device: {}", config.error());
    config = core::SttConfig{};
  }
  if (cancel.stop_requested()) return fail(std::string(kCancelled));
  // An explicit model always means the device.
  if (model) return transcribe_on_device(media_id, language, model, cancel);

  const CloudReadiness readiness = cloud_stt_readiness(*config);
  if (readiness.kind == CloudReadiness::Kind::NotReady) {
    logging::log(Area::Whisper, "{}: cloud transcription is selected but {} — transcribing on this device instead",
                 media_id, readiness.reason);
  } else if (readiness.kind == CloudReadiness::Kind::Ready) {
    auto outcome = transcribe_in_cloud(media_id, language, *config, cancel);
    // Cancelled, or the item is gone: the device has nothing to do either.
    if (outcome || outcome.error() == kMediaRemoved || outcome.error() == kCancelled) return outcome;
    logging::log(Area::Whisper, "{}: cloud transcription failed ({}) — transcribing on this device instead", media_id,
                 outcome.error());
  }
  return transcribe_on_device(media_id, language, model, cancel);
}

Result<RunOutcome> TranscriptionRuns::transcribe_in_cloud(const std::string& media_id,
                                                          const std::optional<std::string>& requested_language,
                                                          const core::SttConfig& config,
                                                          std::stop_token cancel) {
  core::Store& store = *services_.store;
  const auto language = choose_language(requested_language, read_default_language(store));
  auto item = core::get_media_item(store, media_id);
  if (!item) return fail(item.error().text());
  if (!*item) return fail(fmt::format("media item {} not found", media_id));
  const core::MediaItem& media = **item;
  if (media.kind != "video" && media.kind != "audio") return fail(fmt::format("cannot transcribe a '{}' item", media.kind));

  AudioDecodeOptions decode;
  decode.ffmpeg = services_.ffmpeg;
  decode.cancel = cancel;
  auto samples = decode_audio_16k_mono(store.media_root() / media.rel_path, decode);
  if (!samples) return fail(samples.error());
  const std::string label = cloud_model_label(config);
  if (samples->empty()) {
    logging::log(Area::Whisper, "{}: no audio samples decoded", media_id);
    return save_empty_transcript(media_id, language, label, EmptyReason::NoAudio);
  }

  auto base = providers::validate_base_url(config.cloud.baseUrl);
  if (!base) return fail(providers::format_provider_error(base.error()));
  std::vector<CloudSegment> collected;
  for (const auto& window : cloud_windows(samples->size())) {
    if (cancel.stop_requested()) return fail(std::string(kCancelled));
    const std::span<const float> audio(samples->data() + window.first, window.last - window.first);
    auto reply = post_transcription_request(audio, config.cloud, language, *base, cancel);
    // A cancel ends the request at once; it is a cancel, not a cloud failure to fall back from.
    if (cancel.stop_requested()) return fail(std::string(kCancelled));
    if (!reply) return fail(providers::format_provider_error(reply.error()));
    auto segments = parse_transcription_reply(reply->body, config.cloud.apiKey);
    if (!segments) return fail(segments.error());
    for (auto& segment : *segments) {
      segment.start += window.start_seconds;
      segment.end += window.start_seconds;
      collected.push_back(std::move(segment));
    }
  }
  if (cancel.stop_requested()) return fail(std::string(kCancelled));
  try {
    return handle_cloud_transcript(media_id, cloud_segments_to_segs(collected), media.duration_ms, language, label);
  } catch (const std::exception& error) {
    return fail(fmt::format("transcription task panicked: {}", error.what()));
  }
}

Result<RunOutcome> TranscriptionRuns::handle_cloud_transcript(const std::string& media_id, std::vector<Seg> segments,
                                                              std::optional<std::int64_t> duration_ms,
                                                              const std::optional<std::string>& language,
                                                              const std::string& label) {
  if (segments.empty()) {
    logging::log(Area::Whisper, "{}: cloud transcription returned no speech, empty transcript saved", media_id);
    return save_empty_transcript(media_id, language, label, EmptyReason::Undetermined);
  }
  if (transcript_qa_gate(segments, duration_ms, false)) {
    logging::log(Area::Whisper, "{}: transcript QA gate discarded a garbage cloud transcript ({})", media_id,
                 nlohmann::json(join_segment_texts(segments)).dump());
    return save_empty_transcript(media_id, language, label, EmptyReason::Undetermined);
  }
  if (auto stripped = strip_repeated_speaker_label(segments)) {
    logging::log(Area::Whisper, "{}: stripped repeated speaker label \"{}\" from {} cloud segment(s)", media_id,
                 stripped->label, stripped->changed);
  }
  if (const auto terms = read_dictionary(*services_.store); !terms.empty()) {
    std::size_t corrected = 0;
    for (auto& segment : segments) {
      auto [text, count] = apply_dictionary(segment.text, terms);
      segment.text = std::move(text);
      corrected += count;
    }
    if (corrected > 0) {
      logging::log(Area::Whisper, "{}: dictionary corrected {} cloud word(s) post-decode", media_id, corrected);
    }
  }
  const std::string text = join_segment_texts(segments);
  auto segments_json = segments_to_json(segments);
  if (!segments_json) return fail(segments_json.error());

  auto item = core::get_media_item(*services_.store, media_id);
  if (!item) return fail(item.error().text());
  if (!*item) return fail(std::string(kMediaRemoved));
  core::NewTranscript row{.media_id = media_id,
                          .lang = language,
                          .text = text,
                          .segments_json = *segments_json,
                          .model = label,
                          .detection = std::nullopt};
  if (auto saved = core::save_transcript(*services_.store, row); !saved) return fail(saved.error().text());
  hand_off_to_enrichment(media_id, text);
  return RunOutcome{segments.size(), std::nullopt};
}

Result<RunOutcome> TranscriptionRuns::save_empty_transcript(const std::string& media_id,
                                                            const std::optional<std::string>& language,
                                                            const std::string& label, EmptyReason reason) {
  auto item = core::get_media_item(*services_.store, media_id);
  if (!item) return fail(item.error().text());
  if (!*item) return fail(std::string(kMediaRemoved));
  core::NewTranscript row{.media_id = media_id,
                          .lang = language,
                          .text = "",
                          .segments_json = "[]",
                          .model = label,
                          .detection = std::nullopt,
                          .empty_reason = stored_empty_reason(reason)};
  if (auto saved = core::save_transcript(*services_.store, row); !saved) return fail(saved.error().text());
  return RunOutcome{0, reason};
}

}  // namespace quorvane::transcribe
