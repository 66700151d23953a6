/*
 * Runs a local GGUF model through llama.cpp and turns a prompt into text, one call at a time. A
 * call checks that the model is present, sets up the backend, starts the reaper and then, under
 * the mutex in State, fills the resident slot if it is empty. From there generate applies the chat
 * template, tokenizes, checks the token window and hands the decoding to the llama compute thread,
 * while count_tokens stops after tokenizing. The model outlives the call, but each generation has
 * its own context and sampler chain. The slot is emptied by the reaper, unload, shut_down or the
 * destructor, which all go through the same mutex.
 */
#include "enrich/local_generation.hpp"

#include <llama.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "native/compute_thread.hpp"
#include "native/cpu_backend.hpp"
#include "runtime/processors.hpp"
#include "runtime/text.hpp"

namespace quorvane::enrich {
namespace {

// Tokens handed to llama_decode at once while the prompt is read. It must not exceed the context's
// n_batch, which decode_generation leaves at the library's default.
constexpr std::int32_t kPromptBatch = 512;
// Only sampled tokens enter the sampler chain, so the repeat penalty looks back over at most 64
// tokens of the reply and does not count the prompt.
constexpr std::int32_t kPenaltyWindow = 64;
// Fixed, so the same logits lead to the same draws from one call to the next.
constexpr std::uint32_t kSeed = 1234;
constexpr std::uint32_t kMinContext = 256;

// llama.cpp reports load failures only through its log: the last error line of this thread.
thread_local std::string last_llama_error;

// Keeps only error lines, and a later one replaces an earlier one. Lines that are empty once their
// line ends are cut off are dropped, so they cannot wipe out a useful message.
void note_llama_log(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_ERROR || text == nullptr) return;
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) last_llama_error = std::move(line);
}

// Hands out the noted error once, or the fallback when nothing was noted. The note belongs to the
// calling thread, so this must run on the thread that made the failing library call. Callers clear
// the note before that call, or an older error could be reported as the cause.
std::string take_llama_error(std::string_view fallback) {
  std::string text = last_llama_error.empty() ? std::string(fallback) : std::move(last_llama_error);
  // A moved-from string has an unspecified value, so the note is emptied explicitly.
  last_llama_error.clear();
  return text;
}

native::ComputeThread& llama_compute_thread() {
  // Never destroyed: a job still running as the process exits must not hold the exit in a join.
  static auto* thread = new native::ComputeThread();
  return *thread;
}

// Decodes a byte stream split at arbitrary points: complete characters come out as soon as their
// last byte arrives, malformed bytes as U+FFFD.
class Utf8Stream {
 public:
  // Model tokens may end in the middle of a character, so the bytes of an unfinished one wait in
  // pending_ for the next call. For example, E2 82 in one piece yields nothing, and AC in the next
  // completes the three bytes and releases them together.
  std::string push(std::string_view bytes) {
    std::string out;
    for (unsigned char byte : bytes) {
      if (pending_.empty()) {
        const int length = lead_length(byte);
        if (length == 1) {
          out += static_cast<char>(byte);
        } else if (length == 0) {
          out += kReplacement;
        } else {
          pending_ += static_cast<char>(byte);
          expected_ = length;
        }
        continue;
      }
      // The waiting character was interrupted. It becomes one U+FFFD, and the interrupting byte is
      // then read afresh, since it may start a character itself: E2 followed by 41 gives U+FFFD
      // and "A". Because pending_ is cleared first, the nested push takes the other branch and
      // goes no deeper.
      if ((byte & 0xC0) != 0x80) {
        out += kReplacement;
        pending_.clear();
        out += push(std::string_view(reinterpret_cast<const char*>(&byte), 1));
        continue;
      }
      pending_ += static_cast<char>(byte);
      if (static_cast<int>(pending_.size()) == expected_) {
        // The lead byte fixes only the length, so sequences such as E0 80 80, an overlong form,
        // get this far and are judged as a whole.
        out += is_valid_utf8(pending_) ? pending_ : std::string(kReplacement);
        pending_.clear();
      }
    }
    return out;
  }
  // A character cut off at the end.
  std::string finish() {
    if (pending_.empty()) return {};
    pending_.clear();
    return std::string(kReplacement);
  }

 private:
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // Length of the character a lead byte announces, or 0 for a byte that cannot start one:
  // continuation bytes 80 to BF, C0 and C1, which could only begin overlong forms, and F5 upwards,
  // which lie beyond the Unicode range.
  static int lead_length(unsigned char byte) {
    if (byte < 0x80) return 1;
    if (byte >= 0xC2 && byte <= 0xDF) return 2;
    if (byte >= 0xE0 && byte <= 0xEF) return 3;
    if (byte >= 0xF0 && byte <= 0xF4) return 4;
    return 0;
  }
  std::string pending_;
  int expected_ = 0;
};

struct ModelDeleter {
  void operator()(llama_model* model) const { llama_model_free(model); }
};
using ModelHandle = std::unique_ptr<llama_model, ModelDeleter>;

struct ContextDeleter {
  void operator()(llama_context* context) const { llama_free(context); }
};
struct SamplerDeleter {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};
// Owns a llama_batch for token input with one sequence id per token. Every token goes into
// sequence 0. Copying is disabled because two owners would free the same arrays.
struct Batch {
  llama_batch batch;
  explicit Batch(std::int32_t size) : batch(llama_batch_init(size, 0, 1)), capacity(size) {}
  ~Batch() { llama_batch_free(batch); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  void clear() { batch.n_tokens = 0; }
  // Returns false when the batch is full, before anything is written past its arrays. With logits
  // set, the token's output can be sampled after the decode under its index in this batch.
  bool add(llama_token token, llama_pos pos, bool logits) {
    if (batch.n_tokens >= capacity) return false;
    const int i = batch.n_tokens++;
    batch.token[i] = token;
    batch.pos[i] = pos;
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    batch.logits[i] = logits;
    return true;
  }
  std::int32_t capacity;
};

// Wraps the prompt as a single user message in the model's own chat template, ending with the
// opening of the assistant's turn. A model without a template gets the bare prompt, and only then
// is add_bos set, so that the tokenizer is asked for the start token.
LocalResult<std::string> chat_prompt(const llama_model* model, std::string_view prompt, bool& add_bos) {
  const char* chat_template = llama_model_chat_template(model, nullptr);
  add_bos = chat_template == nullptr;
  if (chat_template == nullptr) return std::string(prompt);
  std::string content(prompt);
  // The message is passed as a C string, which would end silently at the first NUL.
  if (content.find('\0') != std::string::npos) {
    return std::unexpected(LocalAiError::generate("chat message: the prompt holds a NUL character"));
  }
  const llama_chat_message message{"user", content.c_str()};
  // A first guess at the size. The library returns the length it needs, so a longer result costs
  // one more call: a 10-byte prompt starts with 28 bytes, and if 40 are needed the buffer grows to
  // 40 and the template is applied again.
  std::vector<char> buffer(2 * (4 + content.size()));
  std::int32_t needed = llama_chat_apply_template(chat_template, &message, 1, true, buffer.data(),
                                                  static_cast<std::int32_t>(buffer.size()));
  if (needed > static_cast<std::int32_t>(buffer.size())) {
    buffer.resize(static_cast<std::size_t>(needed));
    needed = llama_chat_apply_template(chat_template, &message, 1, true, buffer.data(),
                                       static_cast<std::int32_t>(buffer.size()));
  }
  if (needed < 0) return std::unexpected(LocalAiError::generate(fmt::format("chat template: llama.cpp returned {}", needed)));
  return std::string(buffer.data(), static_cast<std::size_t>(needed));
}

// The library reports a buffer that is too small as the negated token count. For 100 bytes without
// a start token there is room for 50 tokens; an answer of -60 grows the vector to 60 and the
// second run fills it. Special tokens are parsed, so the template's markers become control tokens
// rather than plain text.
LocalResult<std::vector<llama_token>> tokenize(const llama_vocab* vocab, const std::string& text, bool add_bos) {
  std::vector<llama_token> tokens(std::max<std::size_t>(8, text.size() / 2 + (add_bos ? 1 : 0)));
  auto run = [&] {
    return llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), tokens.data(),
                          static_cast<std::int32_t>(tokens.size()), add_bos, true);
  };
  std::int32_t count = run();
  if (count < 0) {
    tokens.resize(static_cast<std::size_t>(-count));
    count = run();
  }
  if (count < 0) return std::unexpected(LocalAiError::generate(fmt::format("tokenize: llama.cpp returned {}", count)));
  tokens.resize(static_cast<std::size_t>(count));
  return tokens;
}

// Bytes of one token, possibly only part of a character. As in tokenize, a negative length gives
// the size for a second try. Control tokens are not rendered and come back as an empty piece.
LocalResult<std::string> token_piece(const llama_vocab* vocab, llama_token token) {
  std::string piece(8, '\0');
  std::int32_t length = llama_token_to_piece(vocab, token, piece.data(), static_cast<std::int32_t>(piece.size()), 0, false);
  if (length < 0) {
    piece.resize(static_cast<std::size_t>(-length));
    length = llama_token_to_piece(vocab, token, piece.data(), static_cast<std::int32_t>(piece.size()), 0, false);
  }
  if (length < 0) return std::unexpected(LocalAiError::generate(fmt::format("detokenize: token {} gave {}", token, length)));
  piece.resize(static_cast<std::size_t>(length));
  return piece;
}

}  // namespace

std::string format_local_ai_error(const LocalAiError& error) {
  switch (error.kind) {
    case LocalAiError::Kind::NotDownloaded: return fmt::format("AI model not downloaded (expected at {})", error.text);
    case LocalAiError::Kind::Load: return fmt::format("AI model loading failed: {}", error.text);
    case LocalAiError::Kind::Generate: break;
  }
  return fmt::format("AI generation failed: {}", error.text);
}

int generation_thread_count() { return std::min(idle_processors(), 8); }

// Safe to call before every use, since the work is done once. The log hook is installed first so
// that errors during the initialisation itself are noted too.
LocalResult<void> init_llama_backend() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set(note_llama_log, nullptr);
    llama_backend_init();
    native::load_cpu_backend();
  });
  return {};
}

// The model is loaded into a handle local to this function and freed on return, so the resident
// slot is not touched.
Status validate_gguf(const std::filesystem::path& path) {
  if (auto backend = init_llama_backend(); !backend) return fail(format_local_ai_error(backend.error()));
  const std::string text = path.native();
  if (!is_valid_utf8(text)) return fail("not a loadable GGUF model: the path is not valid UTF-8");
  last_llama_error.clear();
  ModelHandle model(llama_model_load_from_file(text.c_str(), llama_model_default_params()));
  if (!model) return fail("not a loadable GGUF model: " + take_llama_error("failed to load model"));
  (void)llama_model_chat_template(model.get(), nullptr);
  return {};
}

namespace {

// A call's own stop token and the generator's quit, read by the library's callbacks.
struct StopCheck {
  std::stop_token call;
  std::stop_token quit;
  bool requested() const { return call.stop_requested() || quit.stop_requested(); }
};

// Has the signature of llama.cpp's abort callback, where true means stop. The progress callback of
// a load has the opposite sense: there, true means go on.
bool abort_requested(void* data) { return static_cast<const StopCheck*>(data)->requested(); }

LocalAiError cancelled() { return LocalAiError::generate("cancelled"); }

}  // namespace

// Two locks guard separate things: mutex covers model and last_used, timer_mutex covers reaper,
// reaper_started and stopped. Neither is taken while the other is held, and keeping it so rules
// out a deadlock between them. It is held by a shared_ptr so that the reaper's callback can refer
// to it weakly.
struct LocalGenerator::State {
  Clock& clock;
  std::function<bool(const std::filesystem::path&)> present;
  GenerationSettings settings;
  std::mutex mutex;  // the resident slot; held for a whole generation
  ModelHandle model;
  Clock::time_point last_used{};
  std::atomic<bool> loaded{false};
  std::mutex timer_mutex;
  TimerId reaper = 0;
  bool reaper_started = false;
  bool stopped = false;
  std::stop_source quit;

  State(Clock& c, std::function<bool(const std::filesystem::path&)> p, GenerationSettings s)
      : clock(c), present(std::move(p)), settings(s) {}

  // Loads the model into the empty slot; the caller holds `mutex`.
  LocalResult<void> load_locked(const std::filesystem::path& model_path, const StopCheck* stop = nullptr) {
    if (model) return {};
    const std::string path_text = model_path.native();
    if (!is_valid_utf8(path_text) || path_text.find('\0') != std::string::npos) {
      return std::unexpected(LocalAiError::load("model load: the path is not valid UTF-8"));
    }
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 999;
    if (stop != nullptr) {
      // A load of a large model takes seconds; the library asks on its progress whether to go on.
      params.progress_callback = [](float, void* data) { return !static_cast<const StopCheck*>(data)->requested(); };
      // The library wants a plain void pointer; the callback only reads through it. The StopCheck
      // must outlive the load, which it does as a local of generate.
      params.progress_callback_user_data = const_cast<StopCheck*>(stop);
    }
    last_llama_error.clear();
    model.reset(llama_model_load_from_file(path_text.c_str(), params));
    if (!model) return std::unexpected(LocalAiError::load("model load: " + take_llama_error("failed to load model")));
    // Mirrors the slot for resident(), which must not wait for the mutex during a long generation.
    // It has to change together with model.
    loaded.store(true, std::memory_order_release);
    return {};
  }

  void release_locked() {
    model.reset();
    loaded.store(false, std::memory_order_release);
  }

  // Once: the first call that may load a model starts the reaper.
  static void start_reaper(const std::shared_ptr<State>& self) {
    bool start = false;
    {
      // This scope must close before schedule_reaper runs, because that function locks the same
      // non-recursive mutex.
      std::lock_guard timers(self->timer_mutex);
      start = !self->reaper_started && !self->stopped;
      self->reaper_started = true;
    }
    if (start) schedule_reaper(self);
  }

  // Runs on the clock for as long as the generator lives.
  static void schedule_reaper(const std::shared_ptr<State>& self) {
    std::lock_guard timers(self->timer_mutex);
    if (self->stopped) return;
    std::weak_ptr<State> weak = self;
    self->reaper = self->clock.schedule_after(self->settings.reaper_period, [weak] {
      auto state = weak.lock();
      if (!state) return;
      {
        std::unique_lock lock(state->mutex, std::try_to_lock);  // a running call is never idle
        // last_used is the start of a call, so a long one can be due as soon as it ends. With the
        // default settings, a call that started at 0 s and ran for 320 s is skipped by the passes
        // during it, and the first pass afterwards releases the model.
        if (lock.owns_lock() && state->model && state->clock.now() - state->last_used >= state->settings.idle_limit) {
          state->release_locked();
        }
      }
      schedule_reaper(state);
    });
  }
};

LocalGenerator::LocalGenerator(Clock& clock, std::function<bool(const std::filesystem::path&)> present,
                               GenerationSettings settings)
    : state_(std::make_shared<State>(clock, std::move(present), settings)) {}

// Ends the timer chain first, then waits for whoever holds the slot before freeing the model.
LocalGenerator::~LocalGenerator() {
  {
    std::lock_guard timers(state_->timer_mutex);
    state_->stopped = true;
    if (state_->reaper != 0) state_->clock.cancel(state_->reaper);
  }
  std::lock_guard lock(state_->mutex);
  state_->release_locked();
}

LocalResult<std::size_t> LocalGenerator::count_tokens(const std::filesystem::path& model_path, std::string_view text,
                                                      bool as_prompt) {
  State& state = *state_;
  if (!state.present(model_path)) return std::unexpected(LocalAiError::not_downloaded(model_path.string()));
  if (auto backend = init_llama_backend(); !backend) return std::unexpected(backend.error());
  State::start_reaper(state_);
  std::lock_guard lock(state.mutex);
  if (auto loaded = state.load_locked(model_path); !loaded) return std::unexpected(loaded.error());
  state.last_used = state.clock.now();
  bool add_bos = false;
  std::string prompt(text);
  // Bare text is tokenized without template or start token. The prompt form goes through the same
  // two helpers as generate, so the count equals the one generate checks against the window.
  if (as_prompt) {
    auto formatted = chat_prompt(state.model.get(), text, add_bos);
    if (!formatted) return std::unexpected(formatted.error());
    prompt = std::move(*formatted);
  }
  auto tokens = tokenize(llama_model_get_vocab(state.model.get()), prompt, add_bos);
  if (!tokens) return std::unexpected(tokens.error());
  return tokens->size();
}

void LocalGenerator::shut_down() {
  // The stop must be requested before unload, which waits for the mutex that a running generation
  // holds until it returns. A stop source cannot be reset, so generate stays cancelled from here
  // on.
  state_->quit.request_stop();
  unload();
}

void LocalGenerator::unload() {
  std::lock_guard lock(state_->mutex);
  state_->release_locked();
}

bool LocalGenerator::resident() const { return state_->loaded.load(std::memory_order_acquire); }

namespace {

// Prompt and tokens through a context of the call's own; on the llama compute thread.
LocalResult<GenerateOutput> decode_generation(LocalGenerator::State& state, const std::vector<llama_token>& tokens,
                                              const llama_vocab* vocab, const GenerateOptions& options,
                                              StopCheck& stop, const PieceObserver& on_piece) {
  const auto n = static_cast<std::uint32_t>(tokens.size());
  llama_context_params context_params = llama_context_default_params();
  // Room for prompt, reply and margin, but no less than the minimum: 1000 prompt tokens with 500
  // for the reply give 1508, while 100 with 50 would give 158 and are raised to 256.
  context_params.n_ctx = std::max(kMinContext, n + options.max_tokens + kWindowMargin);
  const int threads = state.settings.threads > 0 ? state.settings.threads : generation_thread_count();
  context_params.n_threads = threads;
  context_params.n_threads_batch = threads;
  context_params.abort_callback = abort_requested;
  context_params.abort_callback_data = &stop;
  last_llama_error.clear();
  std::unique_ptr<llama_context, ContextDeleter> context(llama_init_from_model(state.model.get(), context_params));
  if (!context) return std::unexpected(LocalAiError::load("context init: " + take_llama_error("llama_init_from_model returned null")));

  Batch batch(kPromptBatch);
  // Feeds the prompt in slices with positions running on across them. Only the very last token
  // asks for logits, since the first reply token is sampled from it. With 1000 tokens the slices
  // hold 512 and 488, and sampling starts at index 487 of the second.
  for (std::uint32_t start = 0; start < n; start += kPromptBatch) {
    batch.clear();
    const std::uint32_t end = std::min<std::uint32_t>(n, start + kPromptBatch);
    for (std::uint32_t i = start; i < end; ++i) {
      if (!batch.add(tokens[i], static_cast<llama_pos>(i), i + 1 == n)) {
        return std::unexpected(LocalAiError::generate(fmt::format("prompt batch add: batch of {} is full", kPromptBatch)));
      }
    }
    if (const int rc = llama_decode(context.get(), batch.batch); rc != 0) {
      // An aborted decode also returns non-zero, so the stop is checked first to report a
      // cancellation rather than a failure.
      if (stop.requested()) return std::unexpected(cancelled());
      return std::unexpected(LocalAiError::generate(fmt::format("prompt decode: llama_decode returned {}", rc)));
    }
  }

  // The chain takes ownership of each sampler added and frees them with itself. Order matters:
  // penalties and temperature reshape the scores, the grammar rules out tokens that would break
  // it, and the final sampler draws from what is left, so it must come last.
  std::unique_ptr<llama_sampler, SamplerDeleter> chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), kPenaltyWindow, options.repeat_penalty, 0.0f, 0.0f));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(options.temperature));
  if (options.grammar) {
    last_llama_error.clear();
    llama_sampler* grammar = llama_sampler_init_grammar(vocab, options.grammar->c_str(), "root");
    if (grammar == nullptr) {
      return std::unexpected(LocalAiError::generate("grammar init: " + take_llama_error("the grammar did not parse")));
    }
    llama_sampler_chain_add(chain.get(), grammar);
  }
  llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(kSeed));

  GenerateOutput output;
  // Assumed until an end-of-generation token proves otherwise. With max_tokens 0 the loop does not
  // run, and the result is empty text with the limit marked as hit.
  output.hit_token_limit = true;
  Utf8Stream utf8;
  const auto emit = [&](const std::string& piece) {
    if (piece.empty()) return;
    if (on_piece) on_piece(piece);
    output.text += piece;
  };
  llama_pos pos = static_cast<llama_pos>(n);
  for (std::uint32_t generated = 0; generated < options.max_tokens; ++generated) {
    if (stop.requested()) return std::unexpected(cancelled());
    // Samples from the last token of the latest batch, the one added with logits. The call also
    // records the chosen token in the chain, which advances the grammar and the penalty window.
    const llama_token token = llama_sampler_sample(chain.get(), context.get(), batch.batch.n_tokens - 1);
    if (llama_vocab_is_eog(vocab, token)) {
      output.hit_token_limit = false;
      break;
    }
    auto piece = token_piece(vocab, token);
    if (!piece) return std::unexpected(piece.error());
    emit(utf8.push(*piece));
    batch.clear();
    // The new token is decoded at the next free position, directly after the prompt and earlier
    // reply tokens, to produce the logits for the next round.
    if (!batch.add(token, pos, true)) return std::unexpected(LocalAiError::generate("gen batch add: the batch is full"));
    if (const int rc = llama_decode(context.get(), batch.batch); rc != 0) {
      if (stop.requested()) return std::unexpected(cancelled());
      return std::unexpected(LocalAiError::generate(fmt::format("gen decode: llama_decode returned {}", rc)));
    }
    ++pos;
  }
  // If the limit fell inside a character, its remains come out as one U+FFFD.
  emit(utf8.finish());
  return output;
}

}  // namespace

// Pieces may already have reached the observer when a call fails or is cancelled; the error then
// carries none of that text.
LocalResult<GenerateOutput> LocalGenerator::generate(const std::filesystem::path& model_path, std::string_view prompt,
                                                     const GenerateOptions& options, const PieceObserver& on_piece) {
  State& state = *state_;
  if (!state.present(model_path)) return std::unexpected(LocalAiError::not_downloaded(model_path.string()));
  if (auto backend = init_llama_backend(); !backend) return std::unexpected(backend.error());
  State::start_reaper(state_);

  StopCheck stop{options.stop, state.quit.get_token()};
  std::lock_guard lock(state.mutex);
  // The wait for the lock can be long, so a call stopped while queued ends here without loading a
  // model.
  if (stop.requested()) return std::unexpected(cancelled());
  if (auto loaded = state.load_locked(model_path, &stop); !loaded) {
    // A load halted by the progress callback looks like any failed load, so the stop tokens decide
    // which error is reported.
    return std::unexpected(stop.requested() ? cancelled() : loaded.error());
  }
  state.last_used = state.clock.now();
  const llama_model* model = state.model.get();
  const llama_vocab* vocab = llama_model_get_vocab(model);

  bool add_bos = false;
  auto text = chat_prompt(model, prompt, add_bos);
  if (!text) return std::unexpected(text.error());
  auto tokens = tokenize(vocab, *text, add_bos);
  if (!tokens) return std::unexpected(tokens.error());
  const auto n = static_cast<std::uint32_t>(tokens->size());
  // Added in 64 bits so that a huge max_tokens cannot wrap around and pass. With 7000 prompt
  // tokens, 1184 for the reply make exactly 8184 and are accepted; 1185 are refused.
  if (static_cast<std::uint64_t>(n) + options.max_tokens > kTokenWindow - kWindowMargin) {
    return std::unexpected(LocalAiError::generate(
        fmt::format("prompt too long: {} prompt + {} max-output tokens exceed the {}-token window", n,
                    options.max_tokens, kTokenWindow)));
  }

  // The decoding runs on the llama compute thread: every generation shares its one OpenMP team,
  // released when no generation waits (see native/compute_thread.hpp).
  std::optional<LocalResult<GenerateOutput>> result;
  // The job refers to locals of this function, so run must not return while it can still execute.
  // Only the caller's token is passed here; a quit is noticed inside the job through stop.
  const bool ran = llama_compute_thread().run(
      [&] {
        result = decode_generation(state, *tokens, vocab, options, stop, on_piece);
      },
      options.stop);
  // Without a run, result was never filled, so it may be read only past this check.
  if (!ran) return std::unexpected(cancelled());
  return std::move(*result);
}

}  // namespace quorvane::enrich
