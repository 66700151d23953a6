#include "transcribe/pipeline.hpp"

#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "transcribe/audio_decode.hpp"
#include "transcribe/transcript_cleanup.hpp"

namespace quorvane::transcribe {
namespace {

constexpr std::int64_t kChunkGapMs = 30'000;

using Steady = std::chrono::steady_clock;

float seconds_since(Steady::time_point start) {
  return std::chrono::duration<float>(Steady::now() - start).count();
}

template <class... Args>
void log_whisper(fmt::format_string<Args...> format, Args&&... args) {
  logging::log(logging::Area::Whisper, format, std::forward<Args>(args)...);
}

// The language map's choice for a language: the mapped model when downloaded, else the default.
std::optional<std::string> mapped_model(const RouteInputs& inputs, const std::string& language,
                                        const std::function<bool(std::string_view)>& downloaded) {
  if (!inputs.lang_models) return std::nullopt;
  auto found = inputs.lang_models->find(language);
  if (found == inputs.lang_models->end()) return std::nullopt;
  if (downloaded(found->second)) return found->second;
  log_whisper("mapped model '{}' for language '{}' is not downloaded — using default '{}'", found->second, language,
              inputs.default_model_id);
  return std::nullopt;
}

}  // namespace

std::string_view empty_reason_name(EmptyReason reason) {
  switch (reason) {
    case EmptyReason::NoAudio: return "NoAudio";
    case EmptyReason::Silence: return "Silence";
    case EmptyReason::SpeechButNoTranscript: return "SpeechButNoTranscript";
    case EmptyReason::Undetermined: return "Undetermined";
  }
  return "Undetermined";
}

TranscriptionResult empty_result(const PipelineRequest& request, EmptyReason reason) {
  TranscriptionResult result;
  result.duration_ms = request.known_duration_ms;
  result.model = request.default_model_label;
  result.lang = request.language;
  result.empty_reason = reason;
  return result;
}

std::vector<Span> merge_regions_into_chunks(std::span<const Span> regions, std::int64_t audio_ms) {
  std::vector<Span> chunks;
  for (const auto& region : regions) {
    const std::int64_t start = std::max<std::int64_t>(region.start_ms, 0);
    const std::int64_t end = std::min(region.end_ms, audio_ms);
    if (start >= end) continue;
    if (!chunks.empty() && start - chunks.back().end_ms < kChunkGapMs) {
      chunks.back().end_ms = std::max(chunks.back().end_ms, end);
    } else {
      chunks.push_back({start, end});
    }
  }
  return chunks;
}

std::vector<Seg> keep_segments_in_speech(std::vector<Seg> segments, const std::optional<std::vector<Span>>& regions) {
  if (!regions) return segments;
  std::erase_if(segments, [&](const Seg& segment) {
    return std::none_of(regions->begin(), regions->end(), [&](const Span& region) {
      return segment.start_ms < region.end_ms && region.start_ms < segment.end_ms;
    });
  });
  return segments;
}

Result<RouteChoice> choose_route(const RouteInputs& inputs, const std::function<bool(std::string_view id)>& downloaded,
                                 const std::function<Result<std::optional<LanguageVote>>()>& vote) {
  if (inputs.override_model) return RouteChoice{std::nullopt, inputs.language, std::nullopt};
  if (inputs.requested_model) {
    const std::string requested(trim_ascii(*inputs.requested_model));
    if (!requested.empty() && downloaded(requested)) return RouteChoice{requested, inputs.language, std::nullopt};
    if (!requested.empty()) {
      log_whisper("requested model '{}' is not downloaded — falling back to the routing ladder", requested);
    }
  }
  if (inputs.language) return RouteChoice{mapped_model(inputs, *inputs.language, downloaded), inputs.language, std::nullopt};
  auto voted = vote();
  if (!voted) return fail(voted.error());
  if (!*voted) return RouteChoice{std::nullopt, std::nullopt, std::nullopt};
  const std::string code = (*voted)->code;
  return RouteChoice{mapped_model(inputs, code, downloaded), code, *voted};
}

Result<TranscriptionResult> run_whisper_pipeline(const PipelineRequest& request, const PipelineServices& services) {
  const auto started = Steady::now();
  const std::string& name = request.log_name;
  if (request.cancel.stop_requested()) return fail("cancelled");

  // Speech detection runs on the samples as ffmpeg delivers them (its probabilities are those
  // of one pass over the whole audio), so what is left once the decoding ends is a moment's work.
  std::optional<SpeechDetector> detector;
  if (request.vad_model) detector.emplace(*request.vad_model, VadOptions{.cancel = request.cancel});
  auto decoded = decode_audio_16k_mono(
      request.item_path, {.filter = std::string(kSpeechPrefilter),
                          .known_duration_ms = request.known_duration_ms,
                          .ffmpeg = services.ffmpeg,
                          .cancel = request.cancel,
                          .on_samples = detector ? std::function<void(std::span<const float>)>(
                                                       [&](std::span<const float> so_far) { detector->feed(so_far); })
                                                 : nullptr});
  if (!decoded) return fail(decoded.error());
  if (request.cancel.stop_requested()) return fail("cancelled");
  const std::vector<float>& samples = *decoded;
  const float decode_seconds = seconds_since(started);
  if (samples.empty()) {
    log_whisper("{}: no audio samples decoded ({:.1f}s)", name, decode_seconds);
    return empty_result(request, EmptyReason::NoAudio);
  }

  std::optional<std::vector<Span>> regions;
  if (detector) {
    logging::log(logging::Area::Vad, "{}: detecting speech in {:.0f}s of audio", name,
                 static_cast<double>(samples.size()) / kSampleRate);
    auto detected = detector->finish(samples);
    detector.reset();
    if (detected) {
      regions = regions_from_probabilities(*detected);
    } else if (request.cancel.stop_requested()) {
      return fail("cancelled");
    } else {
      log_whisper("{}: VAD failed, keeping unfiltered: {}", name, detected.error());
    }
  }
  const float vad_seconds = seconds_since(started) - decode_seconds;
  if (regions) {
    logging::log(logging::Area::Vad, "{}: {} speech region(s) ({:.1f}s)", name, regions->size(), vad_seconds);
  }
  if (regions && regions->empty()) {
    log_whisper("{}: {}, empty transcript saved without running whisper ({:.1f}s total)", name, "Silence",
                seconds_since(started));
    return empty_result(request, EmptyReason::Silence);
  }
  std::optional<std::vector<Span>> chunks;
  if (regions) chunks = merge_regions_into_chunks(*regions, static_cast<std::int64_t>(samples.size()) / 16);

  // Route: the model and the language.
  const ModelLibrary& models = services.models;
  const auto downloaded = [&](std::string_view id) { return models.model_downloaded(id); };
  WhisperContext default_context;
  const auto load_default = [&]() -> Status {
    if (default_context) return {};
    auto loaded = services.cache.context_for(request.default_model_file);
    if (!loaded) return fail(loaded.error());
    default_context = std::move(*loaded);
    return {};
  };
  RouteInputs inputs{request.override_model, request.requested_model, request.language, &request.lang_models,
                     request.default_model_id};
  auto route = choose_route(inputs, downloaded, [&]() -> Result<std::optional<LanguageVote>> {
    if (auto loaded = load_default(); !loaded) return fail(loaded.error());
    auto vote = detect_language_by_vote(default_context.get(), samples, chunks, request.fallback_language, request.cancel);
    if (request.cancel.stop_requested()) return fail("cancelled");
    return vote;
  });
  if (!route) return fail(route.error());
  WhisperContext context;
  std::string model_name;
  if (!route->model_id || *route->model_id == request.default_model_id) {
    if (auto loaded = load_default(); !loaded) return fail(loaded.error());
    context = default_context;
    model_name = request.default_model_label;
  } else {
    auto file = models.model_path(*route->model_id);
    if (!file) return fail(file.error());
    auto loaded = services.cache.context_for(*file);
    if (!loaded) return fail(loaded.error());
    context = std::move(*loaded);
    model_name = *route->model_id;
  }
  std::optional<std::string> language = route->language;
  std::optional<LanguageVote> vote = route->vote;
  const float routing_seconds = seconds_since(started) - decode_seconds - vad_seconds;

  ProgressSink progress(request.progress_media_id, services.clock, services.emit);
  const auto terms = read_dictionary(models.store());
  const auto prompt = glossary_prompt(terms);
  if (prompt) {
    log_whisper("{}: glossary applied ({} terms, {} chars, carried per chunk)", name,
                std::count(prompt->begin(), prompt->end(), ',') + 1, prompt->size());
  }

  InferenceRequest inference{samples, chunks, language, prompt, request.cancel, &progress, request.decode_threads};
  auto output = run_whisper_inference(context.get(), inference);
  if (!output) return fail(output.error());
  std::vector<Seg> segments = keep_segments_in_speech(std::move(output->segments), regions);
  std::optional<std::string> output_language = output->language;

  const EmptyReason empty_reason = regions ? EmptyReason::SpeechButNoTranscript : EmptyReason::Undetermined;
  if (segments.empty() && regions) {
    const auto candidate = pick_escalation_model(model_name, models.model_is_english_only(model_name),
                                                 request.language.has_value(), downloaded);
    if (candidate) {
      log_whisper("{}: {} produced nothing over detected speech, escalating to {}", name, model_name, *candidate);
      auto escalated = [&]() -> Result<WhisperContext> {
        auto file = models.model_path(*candidate);
        if (!file) return fail(file.error());
        return services.cache.context_for(*file);
      }();
      if (!escalated) {
        log_whisper("{}: escalation model unavailable: {}", name, escalated.error());
      } else {
        InferenceRequest again{samples, chunks, std::nullopt, prompt, request.cancel, &progress, request.decode_threads};
        auto second = run_whisper_inference(escalated->get(), again);
        if (!second) return fail(second.error());
        auto kept = keep_segments_in_speech(std::move(second->segments), regions);
        if (!kept.empty() && !transcript_qa_gate(kept, request.known_duration_ms, true)) {
          segments = std::move(kept);
          model_name = *candidate;
          output_language = second->language;
          vote.reset();
        }
      }
    }
  }
  if (segments.empty()) {
    log_whisper("{}: {}, empty transcript saved ({:.1f}s total)", name, empty_reason_name(empty_reason),
                seconds_since(started));
    return empty_result(request, empty_reason);
  }
  if (transcript_qa_gate(segments, request.known_duration_ms, regions.has_value())) {
    log_whisper("{}: transcript QA gate discarded a garbage transcript ({})", name,
                nlohmann::json(join_segment_texts(segments)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return empty_result(request, empty_reason);
  }
  if (auto stripped = strip_repeated_speaker_label(segments)) {
    log_whisper("{}: stripped repeated speaker label \"{}\" from {} segment(s)", name, stripped->label, stripped->changed);
  }
  if (!terms.empty()) {
    std::size_t corrected = 0;
    for (auto& segment : segments) {
      auto [text, count] = apply_dictionary(segment.text, terms);
      if (count == 0) continue;
      segment.text = std::move(text);
      corrected += count;
    }
    if (corrected > 0) log_whisper("{}: dictionary corrected {} word(s) post-decode", name, corrected);
  }

  auto json = segments_to_json(segments);
  if (!json) return fail(json.error());
  TranscriptionResult result;
  result.duration_ms = request.known_duration_ms;
  result.text = join_segment_texts(segments);
  result.segments_json = std::move(*json);
  result.model = model_name;
  result.lang = output_language;
  if (vote) {
    result.lang_confidence = vote->confidence;
    result.lang_flagged = vote->flagged;
  }
  result.segment_count = segments.size();
  result.decode_seconds = decode_seconds;
  result.vad_seconds = vad_seconds;
  result.routing_seconds = routing_seconds;
  result.total_seconds = seconds_since(started);
  result.inference_seconds = result.total_seconds - decode_seconds - vad_seconds - routing_seconds;
  return result;
}

}  // namespace quorvane::transcribe
