#pragma once
// Text generation with a local GGUF model through llama.cpp.
//
// Contract:
// - One generation runs at a time in the process: `generate` holds the resident-model lock from
//   the load to its return, so callers queue behind it.
// - The model stays loaded between calls. A reaper on the injected clock looks every 30 s and
//   releases it once 300 s have passed since the start of the last call; a running call is never
//   disturbed (the reaper skips a pass while the lock is held). `unload` releases it at once.
// - The resident model is whatever was loaded first: a call for another path still uses it
//   until it is released (selecting or removing a model calls `unload`).
// - Prompt and output share a window of 8192 tokens: a call is accepted when prompt tokens +
//   max_tokens <= 8184. The context is sized to what the call needs (at least 256 tokens).
// - Blocking: callers run it on the blocking pool. The decoding itself runs on the process's one
//   llama compute thread, so every generation reuses one OpenMP team and an idle generator leaves
//   none behind (native/compute_thread.hpp); the piece observer is called there.
// - A call stops within a token when its own stop token or shut_down() asks, so quitting never
//   waits for a generation.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"

namespace quorvane::enrich {

struct GenerateOptions {
  std::optional<std::string> grammar;  // GBNF with a start rule "root"; none: unconstrained
  std::uint32_t max_tokens = 0;
  float temperature = 0.2f;
  float repeat_penalty = 1.1f;
  std::stop_token stop;  // ends the call with "cancelled" between tokens or inside a decode
};

struct GenerateOutput {
  std::string text;              // decoded pieces in order, nothing trimmed
  bool hit_token_limit = false;  // stopped at max_tokens rather than at end of generation
};

struct LocalAiError {
  enum class Kind { NotDownloaded, Load, Generate };
  Kind kind = Kind::Generate;
  std::string text;  // NotDownloaded: the expected model path

  static LocalAiError not_downloaded(std::string path) { return {Kind::NotDownloaded, std::move(path)}; }
  static LocalAiError load(std::string text) { return {Kind::Load, std::move(text)}; }
  static LocalAiError generate(std::string text) { return {Kind::Generate, std::move(text)}; }
};

// "AI model not downloaded (expected at {})", "AI model loading failed: {}",
// "AI generation failed: {}".
std::string format_local_ai_error(const LocalAiError& error);

template <class T>
using LocalResult = std::expected<T, LocalAiError>;

// Each non-empty decoded piece, before it is appended to the text.
using PieceObserver = std::function<void(std::string_view piece)>;

// Initialises llama.cpp once per process (and routes its log to a per-thread error note).
LocalResult<void> init_llama_backend();

// Loads a GGUF model with default parameters and releases it: "not a loadable GGUF model: {}".
// Takes no lock, so it may run beside a generation.
Status validate_gguf(const std::filesystem::path& path);

// Threads for a generation: the processors this process may use that are idle now, 1 to 8
// (taken as a generation starts, unless the settings fix a count).
int generation_thread_count();

struct GenerationSettings {
  Clock::duration reaper_period = std::chrono::seconds(30);
  Clock::duration idle_limit = std::chrono::seconds(300);
  int threads = 0;  // 0: generation_thread_count() as a generation starts
};

inline constexpr std::uint32_t kTokenWindow = 8192;
inline constexpr std::uint32_t kWindowMargin = 8;

class LocalGenerator {
 public:
  // `present` tells whether a model path can be loaded (a split model only when whole).
  LocalGenerator(Clock& clock, std::function<bool(const std::filesystem::path&)> present, GenerationSettings settings = {});
  ~LocalGenerator();
  LocalGenerator(const LocalGenerator&) = delete;
  LocalGenerator& operator=(const LocalGenerator&) = delete;

  LocalResult<GenerateOutput> generate(const std::filesystem::path& model_path, std::string_view prompt,
                                       const GenerateOptions& options, const PieceObserver& on_piece = {});

  // Tokens of `text` as the model's vocabulary cuts it, with the chat template applied when
  // `as_prompt` (what a generation with that prompt would count) or bare otherwise. Loads the
  // model like a generation does.
  LocalResult<std::size_t> count_tokens(const std::filesystem::path& model_path, std::string_view text, bool as_prompt);

  // Releases the resident model (waits for a running generation).
  void unload();
  // The application quits: a running call and every later one end with "cancelled" at their
  // next check (between tokens, inside a decode or a model load), then the model is released.
  void shut_down();
  // Read without the lock: may lag the slot by one operation.
  bool resident() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::enrich
