#include "transcribe/pipeline.hpp"

#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <system_error>

#include <nlohmann/json.hpp>

#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "transcribe/audio_decode.hpp"
#include "transcribe/transcript_cleanup.hpp"

namespace quorvane::transcribe {
namespace {

constexpr std::int64_t kChunkGapMs = 30'000;
// Beyond the gap, what later windows can still move: a region's end (a short speech start
// joined to it) and its padding.
constexpr std::int64_t kSettleMarginMs = 1'000;
// Copies of settled chunks handed over while ffmpeg still decodes. The decoding of speech takes
// far longer than its detection, so chunks past this wait for the end of the audio and are read
// in place.
constexpr std::size_t kMostCopiedSamples = std::size_t{5} * 60 * kSampleRate;
constexpr std::size_t kWindowsBetweenLooks = 5 * kSampleRate / kVadWindowSamples;
// Until a first chunk is handed over, over the first minutes: its early start is worth the
// extra looks there.
constexpr std::size_t kWindowsBetweenFirstLooks = kSampleRate / kVadWindowSamples;
constexpr std::size_t kFirstLooksWindows = std::size_t{10} * 60 * kSampleRate / kVadWindowSamples;
// The silence after the first chunk's speech from which its decoding starts before the chunk is
// settled. Pauses within speech are mostly shorter; a longer one costs a decoding dropped when
// speech resumes, and each drop doubles the silence the next start waits for.
constexpr std::int64_t kEarlyQuietMs = 5'000;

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

ChunksSoFar chunks_so_far(std::span<const float> probabilities) {
  ChunksSoFar so_far;
  so_far.seen_ms = static_cast<std::int64_t>(probabilities.size()) * kVadWindowSamples / 16;
  so_far.chunks = merge_regions_into_chunks(regions_from_probabilities(probabilities), so_far.seen_ms);
  const auto unsettled = std::find_if(so_far.chunks.begin(), so_far.chunks.end(), [&](const Span& chunk) {
    return chunk.end_ms + kChunkGapMs + kSettleMarginMs > so_far.seen_ms;
  });
  so_far.settled = static_cast<std::size_t>(unsettled - so_far.chunks.begin());
  return so_far;
}

std::vector<Span> settled_chunks(std::span<const float> probabilities) {
  auto so_far = chunks_so_far(probabilities);
  so_far.chunks.resize(so_far.settled);
  return so_far.chunks;
}

bool ChunksSoFar::first_is_quiet(std::int64_t quiet_ms) const {
  // A region still open at the windows' end ends there, so its chunk never counts as quiet.
  return !chunks.empty() && chunks.front().end_ms + quiet_ms <= seen_ms;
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

  // Route: the model and the language. Routing that takes no vote needs nothing of the audio.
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
  struct Routed {
    WhisperContext context;
    std::string model_name;
    std::optional<std::string> language;
    std::optional<LanguageVote> vote;
  };
  const auto resident = [&](const std::filesystem::path& file) {
    const auto held = services.cache.resident();
    return std::find(held.begin(), held.end(), file.string()) != held.end();
  };
  // `loaded_only`: fails "not loaded" rather than load the route's model.
  const auto route = [&](std::span<const float> samples, const std::optional<std::vector<Span>>& chunks,
                         bool loaded_only = false) -> Result<Routed> {
    RouteInputs inputs{request.override_model, request.requested_model, request.language, &request.lang_models,
                       request.default_model_id};
    auto choice = choose_route(inputs, downloaded, [&]() -> Result<std::optional<LanguageVote>> {
      if (auto loaded = load_default(); !loaded) return fail(loaded.error());
      auto vote = detect_language_by_vote(default_context.get(), samples, chunks, request.fallback_language, request.cancel);
      if (request.cancel.stop_requested()) return fail("cancelled");
      return vote;
    });
    if (!choice) return fail(choice.error());
    Routed routed{{}, {}, choice->language, choice->vote};
    if (!choice->model_id || *choice->model_id == request.default_model_id) {
      if (loaded_only && !default_context && !resident(request.default_model_file)) return fail("not loaded");
      if (auto loaded = load_default(); !loaded) return fail(loaded.error());
      routed.context = default_context;
      routed.model_name = request.default_model_label;
    } else {
      auto file = models.model_path(*choice->model_id);
      if (!file) return fail(file.error());
      if (loaded_only && !resident(*file)) return fail("not loaded");
      auto loaded = services.cache.context_for(*file);
      if (!loaded) return fail(loaded.error());
      routed.context = std::move(*loaded);
      routed.model_name = *choice->model_id;
    }
    return routed;
  };

  ProgressSink progress(request.progress_media_id, services.clock, services.emit);
  std::optional<std::vector<std::string>> terms;
  std::optional<std::string> prompt;
  const auto read_glossary = [&] {
    if (terms) return;
    terms = read_dictionary(models.store());
    prompt = glossary_prompt(*terms);
    if (prompt) {
      log_whisper("{}: glossary applied ({} terms, {} chars, carried per chunk)", name,
                  std::count(prompt->begin(), prompt->end(), ',') + 1, prompt->size());
    }
  };

  // A decoding started on the settled chunks while detection goes on over the rest. Only with
  // the language known: a vote looks at every chunk.
  struct EarlyDecoding {
    explicit EarlyDecoding(std::stop_token cancel) : link(std::move(cancel), [this] { stop.request_stop(); }) {}
    ~EarlyDecoding() {
      stop.request_stop();
      feed.close();
      if (output.valid()) output.wait();
    }
    ChunkFeed feed;
    std::stop_source stop;
    std::stop_callback<std::function<void()>> link;
    std::vector<Span> handed;  // the chunks pushed, in order
    std::size_t copied = 0;    // samples copied into the feed
    // The first chunk went in before it settled: more speech within the gap can still grow it.
    bool tentative = false;
    std::future<Result<InferenceOutput>> output;
  };
  std::optional<EarlyDecoding> early;
  std::optional<Routed> early_routed;  // the route of the early decodings, taken once
  std::optional<SpeechDetector> detector;
  if (request.vad_model) detector.emplace(*request.vad_model, VadOptions{.cancel = request.cancel});
  bool early_possible = detector && request.language.has_value();
  // Made beside ffmpeg's start-up for the first early decoding: its whisper state and, unless
  // the request fixes it, its thread count.
  WhisperState prepared_state;
  std::future<int> prepared_threads;
  std::optional<int> decode_threads = request.decode_threads;
  const auto threads_for_decoding = [&] {
    if (prepared_threads.valid()) decode_threads = prepared_threads.get();
    return decode_threads;
  };
  // Work that needs no samples, done while ffmpeg starts. A route that would load a model waits
  // for speech: an item without any ends before a model is loaded.
  const auto prepare = [&] {
    detector->load();
    if (!early_possible || detector->failed()) return;
    auto routed = route({}, std::nullopt, true);
    if (!routed) return;
    early_routed = std::move(*routed);
    prepared_state = make_whisper_state(early_routed->context.get());
    if (decode_threads) return;
    try {
      prepared_threads = std::async(std::launch::async, [] { return inference_thread_count(); });
    } catch (const std::system_error&) {
      // The decoding's own trial then runs as it starts.
    }
  };
  std::size_t windows_looked_at = 0;
  int early_drops = 0;
  const auto start_early = [&](std::span<const float> so_far) -> bool {
    if (!early_routed) {
      // A chunk to decode holds speech, so the run is not a silent one: the model may load now.
      auto routed = route(so_far, std::nullopt);
      if (!routed) return false;  // routed again once detection is done, which reports the error
      early_routed = std::move(*routed);
    }
    read_glossary();
    // Each early decoding has a whisper state of its own, made as it starts: a dropped one takes
    // everything it left in its state (the sampler's generator among them) with it.
    early.emplace(request.cancel);
    InferenceRequest inference{{}, std::nullopt, request.language, prompt, early->stop.get_token(), &progress,
                               threads_for_decoding()};
    try {
      early->output = std::async(std::launch::async, [&feed = early->feed, context = early_routed->context, inference,
                                                      state = std::make_shared<WhisperState>(std::move(prepared_state))] {
        return run_fed_inference(context.get(), feed, inference, std::move(*state));
      });
    } catch (const std::system_error&) {
      early.reset();
      return false;
    }
    return true;
  };
  const auto hand_over_settled = [&](std::span<const float> so_far) {
    if (!early_possible || detector->failed()) return;
    // Each look goes over all the windows so far: a few seconds of new audio between looks keep
    // a long file's looks cheap.
    const auto windows = detector->probabilities().size();
    const bool often = !(early && !early->tentative) && windows < kFirstLooksWindows;
    if (windows < windows_looked_at + (often ? kWindowsBetweenFirstLooks : kWindowsBetweenLooks)) return;
    windows_looked_at = windows;
    const auto now = chunks_so_far(detector->probabilities());
    if (early && early->tentative) {
      if (now.chunks.empty() || now.chunks.front() != early->handed.front()) {
        // Speech within the gap grew the first chunk: what was decoded of it is not the run's.
        log_whisper("{}: speech resumed after the first chunk, its early decoding dropped", name);
        early.reset();
        ++early_drops;
      } else if (now.settled > 0) {
        early->tentative = false;
      }
    }
    std::size_t ready = now.settled;
    const bool tentative = !early && ready == 0 && now.first_is_quiet(kEarlyQuietMs << std::min(early_drops, 8));
    if (tentative) ready = 1;
    const std::size_t handed = early ? early->handed.size() : 0;
    if (ready <= handed) return;
    const auto own_samples = [&](const Span& chunk) {
      const auto first = std::min(static_cast<std::size_t>(chunk.start_ms) * 16, so_far.size());
      return so_far.subspan(first, std::min(static_cast<std::size_t>(chunk.end_ms - chunk.start_ms) * 16, so_far.size() - first));
    };
    const std::size_t copied = early ? early->copied : 0;
    if (copied + own_samples(now.chunks[handed]).size() > kMostCopiedSamples) return;
    if (!early) {
      if (!start_early(so_far)) {
        early_possible = false;
        return;
      }
      early->tentative = tentative;
    }
    for (std::size_t i = handed; i < ready; ++i) {
      const auto own = own_samples(now.chunks[i]);
      if (early->copied + own.size() > kMostCopiedSamples) break;
      early->feed.push(now.chunks[i], std::vector<float>(own.begin(), own.end()));
      early->copied += own.size();
      early->handed.push_back(now.chunks[i]);
    }
  };

  // Until a first chunk is handed over, the windows of a read (up to 2 s of audio) run a look's
  // worth at a time with a look after each, so the first decoding starts once its chunk is known
  // rather than after the rest of the read.
  const auto detect = [&](std::span<const float> so_far) {
    constexpr std::size_t kLookSamples = kWindowsBetweenFirstLooks * kVadWindowSamples;
    for (std::size_t fed = detector->probabilities().size() * kVadWindowSamples;
         early_possible && !early && fed < kFirstLooksWindows * kVadWindowSamples && fed + kLookSamples < so_far.size();) {
      fed += kLookSamples;
      detector->feed(so_far.first(fed));
      hand_over_settled(so_far.first(fed));
    }
    detector->feed(so_far);
    hand_over_settled(so_far);
  };
  // Speech detection runs on the samples as ffmpeg delivers them (its probabilities are those
  // of one pass over the whole audio), so what is left once the decoding ends is a moment's work.
  const AudioDecodeOptions decode_options{
      .filter = std::string(kSpeechPrefilter),
      .known_duration_ms = request.known_duration_ms,
      .ffmpeg = services.ffmpeg,
      .cancel = request.cancel,
      .on_samples = detector ? std::function<void(std::span<const float>)>(detect) : nullptr,
      .on_started = detector ? std::function<void()>(prepare) : nullptr,
      .standby = services.standby};
  // The next run's ffmpeg starts once all of this run is done, so its start takes nothing from it.
  struct NextDecode {
    const AudioDecodeOptions& options;
    ~NextDecode() { prepare_standby_decode(options); }
  } next_decode{decode_options};
  auto decoded = decode_audio_16k_mono(request.item_path, decode_options);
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
  std::optional<std::vector<Span>> chunks;
  if (regions) chunks = merge_regions_into_chunks(*regions, static_cast<std::int64_t>(samples.size()) / 16);
  // The early decoding goes on only over the very chunks detection ended with (without
  // regions the run decodes the whole audio instead).
  if (early && (!chunks || chunks->size() < early->handed.size() ||
                !std::equal(early->handed.begin(), early->handed.end(), chunks->begin()))) {
    early.reset();
  }
  if (regions && regions->empty()) {
    log_whisper("{}: {}, empty transcript saved without running whisper ({:.1f}s total)", name, "Silence",
                seconds_since(started));
    return empty_result(request, EmptyReason::Silence);
  }

  std::optional<Routed> routed;
  Result<InferenceOutput> output = fail("not decoded");
  float routing_seconds = 0;  // an early decoding routed while ffmpeg was decoding
  if (early) {
    for (std::size_t i = early->handed.size(); i < chunks->size(); ++i) {
      const Span& chunk = (*chunks)[i];
      const auto first = std::min(static_cast<std::size_t>(chunk.start_ms) * 16, samples.size());
      const auto count = std::min(static_cast<std::size_t>(chunk.end_ms - chunk.start_ms) * 16, samples.size() - first);
      early->feed.push_view(chunk, std::span<const float>(samples).subspan(first, count));
    }
    early->feed.close();
    output = early->output.get();
    routed = std::move(early_routed);
    early.reset();
  } else {
    auto chosen = route(samples, chunks);
    if (!chosen) return fail(chosen.error());
    routed = std::move(*chosen);
    routing_seconds = seconds_since(started) - decode_seconds - vad_seconds;
    read_glossary();
    InferenceRequest inference{samples, chunks, routed->language, prompt, request.cancel, &progress, threads_for_decoding()};
    output = run_whisper_inference(routed->context.get(), inference);
  }
  if (!output) return fail(output.error());
  std::string model_name = routed->model_name;
  std::optional<LanguageVote> vote = routed->vote;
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
        InferenceRequest again{samples, chunks, std::nullopt, prompt, request.cancel, &progress, threads_for_decoding()};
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
  if (!terms->empty()) {
    std::size_t corrected = 0;
    for (auto& segment : segments) {
      auto [text, count] = apply_dictionary(segment.text, *terms);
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
