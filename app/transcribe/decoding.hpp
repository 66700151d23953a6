#pragma once
// whisper.cpp's decoder over one transcription: the language vote over up to three 30 s
// windows, per-chunk decoding with throttled progress and cancel, and the text filters shared
// with the cloud path. Votes and decodings run on the process's one whisper compute thread, one
// call after another, so every run reuses one OpenMP team instead of crowding a parked one.
//
// Errors: "cancelled", "whisper state init failed: {}", "whisper inference thread panicked",
// "whisper inference failed: {}", "unknown language code '{}'".
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "transcribe/events.hpp"
#include "transcribe/segments.hpp"
#include "transcribe/whisper_cache.hpp"

struct whisper_state;

namespace quorvane::native {
class ComputeThread;
}

namespace quorvane::transcribe {

// The thread every language vote and decoding of the process runs on; a call waiting for it
// ends at once when its stop token is requested.
native::ComputeThread& whisper_compute_thread();

// A stretch of the audio in milliseconds: speech regions and the chunks decoded.
struct Span {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const Span&) const = default;
};

struct LanguageGuess {
  std::string code;
  float p = 0;       // probability of the best language
  float margin = 0;  // p minus the next best language's probability
};

struct LanguageVote {
  std::string code;
  float confidence = 0;
  bool flagged = false;
  bool operator==(const LanguageVote&) const = default;
};

// Where the vote's windows start (ms): the starts of the three longest chunks, and with fewer
// chunks more starts inside the longest one, at least 30 s apart. `chunks` is not empty.
std::vector<std::int64_t> vote_window_starts(std::span<const Span> chunks);

// The vote's decision over the guesses obtained in window order; none without guesses.
std::optional<LanguageVote> decide_language_vote(std::span<const LanguageGuess> guesses, std::string_view fallback);

// A first window this sure settles the vote alone.
bool guess_settles_alone(const LanguageGuess& guess);

// Chunks none: one chunk over the whole audio. Logs the decision. A stop ends the poll before
// the next window (the caller checks the token).
std::optional<LanguageVote> detect_language_by_vote(whisper_context* context, std::span<const float> samples,
                                                    const std::optional<std::vector<Span>>& chunks,
                                                    std::string_view fallback, std::stop_token cancel = {});

// One per transcription: sends "transcribe:progress" for increasing percents, at most one a
// second (100 is never held back by time); nothing without a media id.
class ProgressSink {
 public:
  ProgressSink(std::optional<std::string> media_id, Clock& clock, EventSink emit)
      : media_id_(std::move(media_id)), clock_(clock), emit_(std::move(emit)) {}
  void report(int pct);

 private:
  std::optional<std::string> media_id_;
  Clock& clock_;
  EventSink emit_;
  std::mutex mutex_;
  std::optional<Clock::time_point> last_time_;
  int last_pct_ = 0;
};

// The transcription's percent from the library's percent for the current chunk.
int transcription_percent(int chunk_pct, std::int64_t chunk_ms, std::int64_t done_ms, std::int64_t total_ms);

struct InferenceOutput {
  std::vector<Seg> segments;
  std::optional<std::string> language;
};

struct InferenceRequest {
  std::span<const float> samples;
  std::optional<std::vector<Span>> chunks;  // none: one chunk over the whole audio
  std::optional<std::string> language;      // none: voted, else left to the library
  std::optional<std::string> prompt;
  std::stop_token cancel;
  ProgressSink* progress = nullptr;
  std::optional<int> threads;  // none: inference_thread_count() as the call starts
};

Result<InferenceOutput> run_whisper_inference(whisper_context* context, const InferenceRequest& request);

// Chunks handed one by one to a decoding that has already started, while the rest of the audio
// is still being looked at. A chunk's samples are its own: a copy it carries, or a view of audio
// that outlives the decoding.
class ChunkFeed {
 public:
  struct Chunk {
    Span span;
    std::vector<float> copy;
    std::span<const float> samples;  // into `copy` or the caller's audio
  };
  void push(Span span, std::vector<float> samples);
  void push_view(Span span, std::span<const float> samples);
  // No more chunks: the total length of those pushed is known from now on (progress needs it).
  void close();
  // The next chunk, waiting for one; none once closed and all taken, or on `stop`.
  std::optional<Chunk> next(std::stop_token stop);
  // The length of all chunks once closed, else 0.
  std::int64_t total_ms();

 private:
  std::mutex mutex_;
  std::condition_variable_any arrived_;
  std::deque<Chunk> queue_;
  std::int64_t pushed_ms_ = 0;
  bool closed_ = false;
};

struct WhisperStateFree {
  void operator()(whisper_state* state) const;
};
// A decoding's own whisper state (its buffers), of one model.
using WhisperState = std::unique_ptr<whisper_state, WhisperStateFree>;
// A fresh state for decodings with `context`; empty when it cannot be made. Any thread may make it.
WhisperState make_whisper_state(whisper_context* context);

// The decoding of run_whisper_inference over the chunks of `feed` as they come, in a language
// known beforehand (request.samples and request.chunks are not used). Progress is reported once
// the feed is closed, against the total length of its chunks, so the figures are those of the
// same decoding over a list known at the start. `state`: one made beforehand of `context` for
// this decoding (empty: it makes its own as it starts).
Result<InferenceOutput> run_fed_inference(whisper_context* context, ChunkFeed& feed, const InferenceRequest& request,
                                          WhisperState state = {});

// Some letter or digit, and not a whole-segment "(...)" or "[...]" tag.
bool is_speech_text(std::string_view text);

// At most two consecutive segments with the same text (trimmed, lower-cased) survive.
std::vector<Seg> collapse_repeated_segments(std::vector<Seg> segments);

// A language code whisper knows ("en", "de", "haw", ...); names such as "english" are not codes.
bool is_whisper_language_code(std::string_view code);

// Threads for decoding: of at most 8 and at most the processors this process may use, the count
// a short trial on the whisper compute thread finds fastest now (native/thread_choice), so on a
// shared machine it is what the processors really give; taken when a run starts. Logged.
int inference_thread_count();

}  // namespace quorvane::transcribe
