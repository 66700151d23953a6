/*
 * Transcribes audio with the whisper library, either from a chunk list known at the start or from
 * a ChunkFeed filled while decoding runs. Both ways end in decode_chunk_list, which pulls chunks
 * one at a time, decodes them with one shared state and shifts the segment times back onto the
 * full recording. With a fixed list and no language set, a vote over up to three windows picks the
 * language first. Library work runs as jobs on a single compute thread, and a stop token is
 * checked between steps and inside the library's callbacks.
 */
#include "transcribe/decoding.hpp"

#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>

#include "core/unicode_case.hpp"
#include "native/compute_thread.hpp"
#include "native/thread_choice.hpp"
#include "runtime/log.hpp"
#include "runtime/processors.hpp"
#include "runtime/text.hpp"

namespace quorvane::transcribe {
namespace {

constexpr std::int64_t kWindowMs = 30'000;
// The same 30 s as kWindowMs, counted in samples at 16 kHz.
constexpr std::size_t kWindowSamples = 30 * 16000;
constexpr float kMaxNoSpeechProb = 0.9F;

// At 16 kHz one millisecond is 16 samples; a remainder below 16 is dropped.
std::int64_t audio_ms(std::span<const float> samples) { return static_cast<std::int64_t>(samples.size()) / 16; }

std::vector<Span> chunks_or_whole(std::span<const float> samples, const std::optional<std::vector<Span>>& chunks) {
  // A list that is present but empty stays empty, meaning nothing to decode; only an absent list
  // stands for the whole audio.
  if (chunks) return *chunks;
  return {Span{0, audio_ms(samples)}};
}

// One window's guess; none when any step fails.
std::optional<LanguageGuess> guess_window(whisper_context* context, std::span<const float> window, int threads) {
  if (window.empty()) return std::nullopt;
  // Each window gets its own state, freed on every return path, so a guess leaves no trace in the
  // state used for decoding.
  WhisperState state(whisper_init_state(context));
  if (!state) return std::nullopt;
  // The detection below reads the spectrogram stored in the state, so this has to run first.
  if (whisper_pcm_to_mel_with_state(context, state.get(), window.data(), static_cast<int>(window.size()), threads) != 0) {
    return std::nullopt;
  }
  // The detection encodes the mel at the offset itself.
  std::vector<float> probs(static_cast<std::size_t>(whisper_lang_max_id()) + 1, 0.0F);
  const int best = whisper_lang_auto_detect_with_state(context, state.get(), 0, threads, probs.data());
  if (best < 0 || static_cast<std::size_t>(best) >= probs.size()) return std::nullopt;
  const char* code = whisper_lang_str(best);
  if (code == nullptr) return std::nullopt;
  float second = 0;
  bool has_second = false;
  // Finds the runner-up for the margin: with 0.55 for the best and 0.40 for the next, the margin
  // is 0.15.
  for (std::size_t i = 0; i < probs.size(); ++i) {
    if (static_cast<int>(i) == best) continue;
    if (!has_second || probs[i] > second) second = probs[i];
    has_second = true;
  }
  const float p = probs[static_cast<std::size_t>(best)];
  return LanguageGuess{code, p, has_second ? p - second : 0.0F};
}


// What the two library callbacks need for one chunk. It lives on the stack of decode_chunk_list
// and is valid only while that chunk's decoding call runs.
struct CallbackData {
  ProgressSink* progress;
  std::stop_token cancel;
  std::int64_t chunk_ms;
  // Milliseconds of the chunks before this one, the base to which the chunk's own progress is
  // added.
  std::int64_t done_ms;
  const std::function<std::int64_t()>* total_ms;  // 0 while not yet known
};

void on_progress(whisper_context*, whisper_state*, int pct, void* user) {
  auto* data = static_cast<CallbackData*>(user);
  if (!data->progress || data->cancel.stop_requested()) return;
  // Asked again on each callback, because a feed learns its total only on closing; until then
  // nothing is reported.
  const std::int64_t total = (*data->total_ms)();
  if (total > 0) data->progress->report(transcription_percent(pct, data->chunk_ms, data->done_ms, total));
}

// Polled by the library during a decode; returning true makes it give up the current call early.
bool should_abort(void* user) { return static_cast<CallbackData*>(user)->cancel.stop_requested(); }

std::string decoder_error(int code) {
  switch (code) {
    case -1: return "Failed to calculate the spectrogram for some reason.";
    case 7: return "Failed to run the encoder.";
    case 8: return "Failed to run the decoder.";
    default: return "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(code);
  }
}

}  // namespace

// Both conditions must hold: 0.55 with a margin of 0.15 does not settle the vote, while 0.6 with a
// margin of 0.3 does.
bool guess_settles_alone(const LanguageGuess& guess) { return guess.p >= 0.5F && guess.margin >= 0.2F; }

// Gives up to three window starts, taken from the longest chunks first. That order matters,
// because the first successful guess can settle the vote alone.
std::vector<std::int64_t> vote_window_starts(std::span<const Span> chunks) {
  std::vector<Span> sorted(chunks.begin(), chunks.end());
  // A stable sort keeps equally long chunks in their given order, so the same input polls the same
  // windows.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Span& a, const Span& b) { return a.end_ms - a.start_ms > b.end_ms - b.start_ms; });
  std::vector<std::int64_t> starts;
  for (std::size_t i = 0; i < std::min<std::size_t>(sorted.size(), 3); ++i) starts.push_back(sorted[i].start_ms);
  if (!sorted.empty() && sorted.size() < 3) {
    const auto [s, e] = sorted.front();
    const auto k = static_cast<std::int64_t>(starts.size());
    // With fewer than three chunks, the longest supplies extra windows at even steps. A single
    // chunk of 0 to 120000 ms has k = 1 and a step of 40000, giving starts 0, 40000 and 80000.
    const std::int64_t step = (e - s) / (4 - k);
    // A step shorter than a window would make the polled windows overlap. A single 80 s chunk has
    // a step of 26666 ms and is polled once.
    if (step >= kWindowMs) {
      for (std::int64_t l = 1; l <= 3 - k; ++l) {
        if (s + l * step + kWindowMs <= e) starts.push_back(s + l * step);
      }
    }
  }
  return starts;
}

// Tries four outcomes in order: a strong first guess, a clear majority, the fallback language, and
// last the leading group marked as flagged. No guesses at all gives none.
std::optional<LanguageVote> decide_language_vote(std::span<const LanguageGuess> guesses, std::string_view fallback) {
  if (guesses.empty()) return std::nullopt;
  if (guess_settles_alone(guesses.front())) return LanguageVote{guesses.front().code, guesses.front().p, false};

  struct Group {
    std::string code;
    int votes = 0;
    float sum = 0;
  };
  std::vector<Group> groups;  // in order of first appearance
  for (const auto& guess : guesses) {
    auto found = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.code == guess.code; });
    if (found == groups.end()) found = groups.insert(groups.end(), Group{guess.code});
    found->votes += 1;
    found->sum += guess.p;
  }
  const Group* best = &groups.front();
  for (const auto& group : groups) {
    // More votes win, then the higher summed probability; a full tie stays with the language seen
    // first.
    if (group.votes > best->votes || (group.votes == best->votes && group.sum > best->sum)) best = &group;
  }
  const float mean = best->sum / static_cast<float>(best->votes);
  const auto count = static_cast<int>(guesses.size());
  // Needs more than half of the guesses and a mean of at least 0.5. Guesses en 0.45, de 0.6, en
  // 0.6 give en two votes of three and a mean of 0.525, so en wins. A lone guess cannot pass here.
  if (count > 1 && best->votes * 2 > count && mean >= 0.5F) return LanguageVote{best->code, mean, false};

  const std::string_view fallback_code = trim_ascii(fallback);
  if (!fallback_code.empty()) {
    float sum = 0;
    int votes = 0;
    for (const auto& guess : guesses) {
      if (guess.code != fallback_code) continue;
      sum += guess.p;
      ++votes;
    }
    // The fallback's confidence is the mean of the guesses that named it, or 0 when none did.
    return LanguageVote{std::string(fallback_code), votes > 0 ? sum / static_cast<float>(votes) : 0.0F, false};
  }
  return LanguageVote{best->code, mean, true};
}

// Returns none when cancelled, when there are no chunks, or when every window failed. It blocks
// until its job on the compute thread is over, as the job writes to local variables.
std::optional<LanguageVote> detect_language_by_vote(whisper_context* context, std::span<const float> samples,
                                                    const std::optional<std::vector<Span>>& chunks,
                                                    std::string_view fallback, std::stop_token cancel) {
  const auto spans = chunks_or_whole(samples, chunks);
  if (spans.empty()) return std::nullopt;
  const std::int64_t end_ms = audio_ms(samples);
  std::vector<LanguageGuess> guesses;
  const bool ran = whisper_compute_thread().run(
      [&] {
        // Chosen on the compute thread, as one job with the vote: the team the trial builds is
        // the one that votes.
        const int threads = inference_thread_count();
        for (std::int64_t start : vote_window_starts(spans)) {
          if (cancel.stop_requested()) return;
          // A start outside the audio is clamped to its ends before it is turned into a sample
          // index; at the very end the window is empty and guess_window gives none.
          const auto first = static_cast<std::size_t>(std::clamp<std::int64_t>(start, 0, end_ms) * 16);
          const auto offset = std::min(first, samples.size());
          auto window = samples.subspan(offset, std::min<std::size_t>(samples.size() - offset, kWindowSamples));
          auto guess = guess_window(context, window, threads);
          // A failed window is left out of the count, so the majority is taken over successful
          // guesses only.
          if (!guess) continue;
          guesses.push_back(std::move(*guess));
          // A strong first guess saves the cost of encoding the other windows.
          if (guesses.size() == 1 && guess_settles_alone(guesses.front())) break;
        }
      },
      cancel);
  // A stop can end the loop with some guesses made; those are discarded, not voted on.
  if (!ran || cancel.stop_requested()) return std::nullopt;
  auto vote = decide_language_vote(guesses, fallback);
  if (vote) {
    logging::log(logging::Area::Whisper, "language {} (confidence {:.2f}, {} window(s) polled){}", vote->code,
                 vote->confidence, guesses.size(), vote->flagged ? " — LOW CONFIDENCE, flagged" : "");
  }
  return vote;
}

// Passes on rising percentages only, at most one a second up to 99. A final 100 skips the wait but
// must still exceed the last value sent. The first report always passes.
void ProgressSink::report(int pct) {
  if (!media_id_) return;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    if (last_time_) {
      if (pct <= last_pct_) return;
      if (pct <= 99 && now - *last_time_ < std::chrono::seconds(1)) return;
    }
    last_time_ = now;
    last_pct_ = pct;
  }
  // Called after the lock is released, so a slow receiver does not hold up other reporting threads
  // at the mutex.
  if (emit_) emit_("transcribe:progress", {{"mediaId", *media_id_}, {"pct", pct}});
}

int transcription_percent(int chunk_pct, std::int64_t chunk_ms, std::int64_t done_ms, std::int64_t total_ms) {
  if (total_ms < 1) return 0;
  // Halfway through a 60 s chunk, with 30 s done before it and 120 s in total, gives (30000 +
  // 30000) / 120000, or 50 percent.
  const double within = std::clamp(chunk_pct, 0, 100) / 100.0 * static_cast<double>(chunk_ms);
  const double pct = std::round((within + static_cast<double>(done_ms)) / static_cast<double>(total_ms) * 100.0);
  return static_cast<int>(std::clamp(pct, 0.0, 100.0));
}

namespace {

// One chunk to decode: where it lies in the audio and its own samples.
struct ChunkAudio {
  Span span;
  std::span<const float> samples;
};

// The decoding itself, over the chunks `next` gives until it gives none; runs on the whisper
// compute thread. `language` none: the library's own detection.
Result<InferenceOutput> decode_chunk_list(whisper_context* context, const InferenceRequest& request,
                                          std::optional<std::string> language,
                                          const std::function<std::optional<ChunkAudio>()>& next,
                                          const std::function<std::int64_t()>& total_ms, WhisperState made = {}) {
  // One state serves all the chunks; a state handed in by the caller is taken over and freed when
  // this function ends.
  WhisperState state = made ? std::move(made) : WhisperState(whisper_init_state(context));
  if (!state) return fail("whisper state init failed: Failed to create a new whisper context.");

  const char* strategy_env = std::getenv("QUORVANE_DECODE_STRATEGY");
  const bool beam = strategy_env != nullptr && std::string_view(strategy_env) == "beam5";
  // A requested count is raised to at least 1; without one, a timing trial picks it.
  const int threads = request.threads ? std::max(*request.threads, 1) : inference_thread_count();

  std::int64_t done = 0;
  std::vector<Seg> segments;
  while (true) {
    if (request.cancel.stop_requested()) return fail("cancelled");
    const auto chunk_audio = next();
    if (!chunk_audio) {
      // A feed also gives none when stopped, so this check separates a cancelled run from a
      // finished one.
      if (request.cancel.stop_requested()) return fail("cancelled");
      break;
    }
    const Span& chunk = chunk_audio->span;
    // Holds the address of total_ms and is itself passed by address below, so both must outlive
    // the decoding call.
    CallbackData data{request.progress, request.cancel, chunk.end_ms - chunk.start_ms, done, &total_ms};
    whisper_full_params params = whisper_full_default_params(beam ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
    if (beam) {
      params.beam_search.beam_size = 5;
      params.beam_search.patience = -1.0F;
    } else {
      params.greedy.best_of = 2;
    }
    params.n_threads = threads;
    const auto samples = chunk_audio->samples;
    if (samples.empty()) {  // past the audio's end: nothing to hear
      // The length still counts, so later percentages stay right. Skipping the call also means the
      // previous chunk's segments, still in the state, are not read twice.
      done += chunk.end_ms - chunk.start_ms;
      continue;
    }
    params.offset_ms = 0;
    params.duration_ms = 0;
    params.translate = false;
    // Text decoded from an earlier chunk is not used as context for this one, though they share a
    // state.
    params.no_context = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.language = language ? language->c_str() : nullptr;  // none: the library detects it
    params.detect_language = false;
    if (request.prompt) {
      // The library borrows this pointer, as it does the language's, so the request must stay
      // alive through the call.
      params.initial_prompt = request.prompt->c_str();
      params.carry_initial_prompt = true;
    }
    params.progress_callback = on_progress;
    params.progress_callback_user_data = &data;
    params.abort_callback = should_abort;
    params.abort_callback_user_data = &data;

    int code = 0;
    bool died = false;
    try {
      code = whisper_full_with_state(context, state.get(), params, samples.data(), static_cast<int>(samples.size()));
    } catch (...) {
      died = true;
    }
    // An abort also shows up as a failing code, so the stop is tested first and reported as
    // cancelled rather than as a decoder error.
    if (request.cancel.stop_requested()) return fail("cancelled");
    if (died) return fail("whisper inference thread panicked");
    if (code != 0) return fail("whisper inference failed: " + decoder_error(code));

    // The library's times count from the chunk's start.
    const int segment_count = whisper_full_n_segments_from_state(state.get());
    for (int i = 0; i < segment_count; ++i) {
      if (whisper_full_get_segment_no_speech_prob_from_state(state.get(), i) > kMaxNoSpeechProb) continue;
      // The library counts in units of 10 ms: a t0 of 150 in a chunk starting at 60000 ms gives
      // 61500 ms.
      const std::int64_t start = chunk.start_ms + whisper_full_get_segment_t0_from_state(state.get(), i) * 10;
      // A segment starting at or after the chunk's end lies beyond the audio it was given, so it
      // is dropped.
      if (start >= chunk.end_ms) continue;
      const char* raw = whisper_full_get_segment_text_from_state(state.get(), i);
      std::string text = core::lossy_utf8(raw ? raw : "");
      if (!is_speech_text(text)) continue;
      const std::int64_t end = chunk.start_ms + whisper_full_get_segment_t1_from_state(state.get(), i) * 10;
      segments.push_back(Seg{start, end, std::string(core::trim_unicode_white_space(text)), std::nullopt});
    }
    done += chunk.end_ms - chunk.start_ms;
  }
  if (!language) {
    // With no language set, the state still holds the one the library detected last, and that is
    // what the output reports.
    const int id = whisper_full_lang_id_from_state(state.get());
    if (const char* code = id >= 0 ? whisper_lang_str(id) : nullptr) language = code;
  }
  return InferenceOutput{collapse_repeated_segments(std::move(segments)), language};
}

// The decoding of a list known at the start, after the language vote when no language is set.
Result<InferenceOutput> decode_chunks(whisper_context* context, const InferenceRequest& request,
                                      const std::vector<Span>& chunks) {
  const auto samples = request.samples;
  std::optional<std::string> language = request.language;
  if (!language) {
    if (auto vote = detect_language_by_vote(context, samples, chunks, "", request.cancel)) language = vote->code;
    // A cancelled vote looks just like a vote without result, so the token has to be asked before
    // decoding starts.
    if (request.cancel.stop_requested()) return fail("cancelled");
  }
  std::int64_t total = 0;
  for (const auto& chunk : chunks) total += chunk.end_ms - chunk.start_ms;
  std::size_t at = 0;
  // The chunk's own samples: the library computes the spectrogram of everything it is given
  // on every call, so handing it the whole audio with an offset cost one whole-audio
  // spectrogram per chunk. The pipeline's chunks end at 30 s or more of non-speech, so what the
  // decoder saw past a chunk's end was silence either way.
  const auto next = [&]() -> std::optional<ChunkAudio> {
    if (at == chunks.size()) return std::nullopt;
    const Span& chunk = chunks[at++];
    // Both bounds are cut to the audio. A chunk of 30 to 60 s in 50 s of audio starts at sample
    // 480000 and gets 320000 samples instead of 480000.
    const std::size_t first = std::min(static_cast<std::size_t>(std::max<std::int64_t>(chunk.start_ms, 0)) * 16, samples.size());
    const std::size_t count = std::min(static_cast<std::size_t>(std::max<std::int64_t>(chunk.end_ms - chunk.start_ms, 0)) * 16,
                                       samples.size() - first);
    return ChunkAudio{chunk, samples.subspan(first, count)};
  };
  return decode_chunk_list(context, request, std::move(language), next, [total] { return total; });
}

// Runs `decode` as one job on the compute thread: its chunks (and its vote) share the thread's
// OpenMP team.
Result<InferenceOutput> on_compute_thread(const std::function<Result<InferenceOutput>()>& decode, std::stop_token cancel) {
  std::optional<Result<InferenceOutput>> output;
  try {
    // A false result means the job did not run to its end, leaving output unset; returning here
    // keeps the dereference below valid.
    if (!whisper_compute_thread().run([&] { output = decode(); }, cancel)) return fail("cancelled");
  } catch (...) {
    return fail("whisper inference thread panicked");
  }
  return std::move(*output);
}

}  // namespace

native::ComputeThread& whisper_compute_thread() {
  // Never destroyed: a job still running as the process exits must not hold the exit in a join.
  static auto* thread = new native::ComputeThread();
  return *thread;
}

// Checks the language before any work is queued. An empty chunk list succeeds with no segments and
// the requested language, without touching the compute thread.
Result<InferenceOutput> run_whisper_inference(whisper_context* context, const InferenceRequest& request) {
  if (request.language && !is_whisper_language_code(*request.language)) {
    return fail("unknown language code '" + *request.language + "'");
  }
  const auto chunks = chunks_or_whole(request.samples, request.chunks);
  if (chunks.empty()) return InferenceOutput{{}, request.language};
  return on_compute_thread([&] { return decode_chunks(context, request, chunks); }, request.cancel);
}

void ChunkFeed::push(Span span, std::vector<float> samples) {
  std::lock_guard lock(mutex_);
  queue_.push_back({span, std::move(samples), {}});
  // The view is taken only once the vector sits in the queue, so it points to the buffer the feed
  // owns and not to the moved-from argument.
  queue_.back().samples = queue_.back().copy;
  pushed_ms_ += span.end_ms - span.start_ms;
  arrived_.notify_all();
}

// Queues samples without copying them; the caller must keep them alive until the chunk has been
// decoded.
void ChunkFeed::push_view(Span span, std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  queue_.push_back({span, {}, samples});
  pushed_ms_ += span.end_ms - span.start_ms;
  arrived_.notify_all();
}

void ChunkFeed::close() {
  std::lock_guard lock(mutex_);
  // Chunks already queued are still handed out after closing; closing only ends the wait for new
  // ones.
  closed_ = true;
  arrived_.notify_all();
}

std::optional<ChunkFeed::Chunk> ChunkFeed::next(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Waits for a chunk, a close or a stop. A chunk already queued is returned even if a stop was
  // requested, so the decoder checks the token itself before starting on it.
  if (!arrived_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); })) return std::nullopt;
  if (queue_.empty()) return std::nullopt;
  Chunk chunk = std::move(queue_.front());
  queue_.pop_front();
  // A moved vector keeps its buffer, so the view stays on it.
  return chunk;
}

std::int64_t ChunkFeed::total_ms() {
  std::lock_guard lock(mutex_);
  // Stays 0 until the feed is closed, as the sum may still grow; on_progress takes 0 as not yet
  // known.
  return closed_ ? pushed_ms_ : 0;
}

void WhisperStateFree::operator()(whisper_state* state) const { whisper_free_state(state); }

WhisperState make_whisper_state(whisper_context* context) { return WhisperState(whisper_init_state(context)); }

// Decodes chunks as they arrive, so the vote, which picks from the full list, is not available and
// a valid language code is required. The job occupies the compute thread until the feed is closed
// and drained or a stop arrives.
Result<InferenceOutput> run_fed_inference(whisper_context* context, ChunkFeed& feed, const InferenceRequest& request,
                                          WhisperState state) {
  if (!request.language || !is_whisper_language_code(*request.language)) {
    return fail("unknown language code '" + request.language.value_or("") + "'");
  }
  return on_compute_thread(
      [&] {
        std::optional<ChunkFeed::Chunk> current;  // holds the samples while they are decoded
        const auto next = [&]() -> std::optional<ChunkAudio> {
          // Replacing the chunk frees the previous one's samples, which is fine because the
          // decoder asks for the next only after it has finished with the last.
          current = feed.next(request.cancel);
          if (!current) return std::nullopt;
          return ChunkAudio{current->span, current->samples};
        };
        return decode_chunk_list(context, request, request.language, next, [&] { return feed.total_ms(); },
                                 std::move(state));
      },
      request.cancel);
}

// Rejects text without a letter or digit, and text wholly wrapped in brackets such as "(music)" or
// "[noise]". "(music) hello" is kept, as it does not end with the closing bracket.
bool is_speech_text(std::string_view text) {
  const std::string_view trimmed = core::trim_unicode_white_space(text);
  if (trimmed.empty()) return false;
  bool alphanumeric = false;
  core::for_each_char(trimmed, [&](const core::Utf8Char& c) { alphanumeric = alphanumeric || core::is_unicode_alphanumeric(c.code_point); });
  if (!alphanumeric) return false;
  if (trimmed.front() == '(') return trimmed.back() != ')';
  if (trimmed.front() == '[') return trimmed.back() != ']';
  return true;
}

// Keeps at most two equal texts in a row, compared in lower case and trimmed: "Yes.", "yes.",
// "YES." keeps the first two. A different text in between starts the count again.
std::vector<Seg> collapse_repeated_segments(std::vector<Seg> segments) {
  std::vector<Seg> kept;
  std::string last_key;
  int repeats = 0;
  for (auto& segment : segments) {
    std::string key = core::unicode_lower(core::trim_unicode_white_space(segment.text));
    if (!kept.empty() && key == last_key) {
      if (++repeats >= 2) continue;
    } else {
      repeats = 0;
    }
    last_key = std::move(key);
    kept.push_back(std::move(segment));
  }
  return kept;
}

bool is_whisper_language_code(std::string_view code) {
  // An embedded NUL would cut the text short at c_str, letting the library judge only its first
  // part.
  if (code.empty() || code.size() > 8 || code.find('\0') != std::string_view::npos) return false;
  const std::string text(code);
  silence_whisper_logs();  // an unknown code is logged by the library
  const int id = whisper_lang_id(text.c_str());
  const char* short_name = id >= 0 ? whisper_lang_str(id) : nullptr;
  // The library also accepts full names such as "german"; comparing with the short code it returns
  // leaves only codes like "de" valid.
  return short_name != nullptr && text == short_name;
}

int inference_thread_count() {
  native::ThreadChoice choice;
  // Jobs already on the compute thread also call this, so it relies on run carrying out such a
  // nested job at once instead of queueing it behind its caller.
  whisper_compute_thread().run([&] { choice = native::choose_thread_count(std::min(usable_processors(), 8)); });
  if (!choice.trials.empty()) {
    std::string tried;
    for (const auto& trial : choice.trials) tried += fmt::format("{}{}: {:.1f} ms", tried.empty() ? "" : ", ", trial.threads, trial.seconds * 1000);
    logging::log(logging::Area::Whisper, "{} thread(s), the fastest now ({})", choice.threads, tried);
  }
  return choice.threads;
}

}  // namespace quorvane::transcribe
