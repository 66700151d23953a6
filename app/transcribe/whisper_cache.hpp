#pragma once
// Loaded whisper models, shared by path: at most two stay resident, and one unused for five
// minutes is released by a sweep every 30 s on the injected clock.
//
// Contexts are reference-counted: eviction never disturbs a run that still holds one, the model
// is freed when its last holder lets go. The lock is held while a model loads, so concurrent
// requests for a model being loaded wait for that one load. A failed load leaves the cache as it was.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"

struct whisper_context;

namespace quorvane::transcribe {

using WhisperContext = std::shared_ptr<whisper_context>;

struct WhisperCacheOptions {
  std::size_t capacity = 2;
  Clock::duration idle_limit = std::chrono::seconds(300);
  Clock::duration sweep_every = std::chrono::seconds(30);
};

class WhisperContextCache {
 public:
  explicit WhisperContextCache(Clock& clock, WhisperCacheOptions options = {});
  ~WhisperContextCache();
  WhisperContextCache(const WhisperContextCache&) = delete;
  WhisperContextCache& operator=(const WhisperContextCache&) = delete;

  // The model at `path` (compared as text), loaded on a miss. Errors: "model path is not valid
  // UTF-8", "whisper model load failed: Failed to create a new whisper context.".
  Result<WhisperContext> context_for(const std::filesystem::path& path);

  // Paths held now, least recently used first.
  std::vector<std::string> resident() const;

  // Releases every model and stops the idle sweep (at quit); a later request loads again.
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A whisper model loaded outside the cache with the cache's load parameters; nullptr on failure.
WhisperContext load_whisper_model(const std::filesystem::path& path);

// Discards whisper.cpp's and ggml's own log output from now on. Idempotent.
void silence_whisper_logs();

}  // namespace quorvane::transcribe
