#include "transcribe/pipeline.hpp"

#include <whisper.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "native/cpu_backend.hpp"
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

Result<std::vector<Span>> detect_speech_regions(std::span<const float> samples, const std::filesystem::path& vad_model) {
  silence_whisper_logs();
  if (!is_valid_utf8(vad_model.native())) return fail("vad model path is not valid UTF-8");
  native::load_cpu_backend();
  whisper_vad_context_params context_params = whisper_vad_default_context_params();
  context_params.n_threads = 4;
  context_params.use_gpu = false;
  context_params.gpu_device = 0;
  std::unique_ptr<whisper_vad_context, decltype(&whisper_vad_free)> vad(
      whisper_vad_init_from_file_with_params(vad_model.c_str(), context_params), whisper_vad_free);
  if (!vad) return fail("vad model load failed: Whisper returned a null pointer.");

  whisper_vad_params params = whisper_vad_default_params();
  params.threshold = 0.5F;
  params.min_speech_duration_ms = 250;
  params.min_silence_duration_ms = 100;
  params.max_speech_duration_s = FLT_MAX;
  params.speech_pad_ms = 30;
  params.samples_overlap = 0.1F;
  std::unique_ptr<whisper_vad_segments, decltype(&whisper_vad_free_segments)> segments(
      whisper_vad_segments_from_samples(vad.get(), params, samples.data(), static_cast<int>(samples.size())),
      whisper_vad_free_segments);
  if (!segments) return fail("vad inference failed: Whisper returned a null pointer.");
  std::vector<Span> regions;
  const int count = whisper_vad_segments_n_segments(segments.get());
  for (int i = 0; i < count; ++i) {
    // The library's times are centiseconds.
    regions.push_back({std::llround(whisper_vad_segments_get_segment_t0(segments.get(), i) * 10.0),
                       std::llround(whisper_vad_segments_get_segment_t1(segments.get(), i) * 10.0)});
  }
  return regions;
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

  auto decoded = decode_audio_16k_mono(request.item_path, {.filter = std::string(kSpeechPrefilter),
                                                           .known_duration_ms = request.known_duration_ms,
                                                           .ffmpeg = services.ffmpeg});
  if (!decoded) return fail(decoded.error());
  if (request.cancel.stop_requested()) return fail("cancelled");
  const std::vector<float>& samples = *decoded;
  const float decode_seconds = seconds_since(started);
  if (samples.empty()) {
    log_whisper("{}: no audio samples decoded ({:.1f}s)", name, decode_seconds);
    return empty_result(request, EmptyReason::NoAudio);
  }

  std::optional<std::vector<Span>> regions;
  if (request.vad_model) {
    auto detected = detect_speech_regions(samples, *request.vad_model);
    if (detected) {
      regions = std::move(*detected);
    } else {
      log_whisper("{}: VAD failed, keeping unfiltered: {}", name, detected.error());
    }
  }
  const float vad_seconds = seconds_since(started) - decode_seconds;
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
    return detect_language_by_vote(default_context.get(), samples, chunks, request.fallback_language);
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

  InferenceRequest inference{samples, chunks, language, prompt, request.cancel, &progress};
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
        InferenceRequest again{samples, chunks, std::nullopt, prompt, request.cancel, &progress};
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
