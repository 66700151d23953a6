#include "transcribe/whisper_cache.hpp"

#include <whisper.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "native/cpu_backend.hpp"
#include "runtime/text.hpp"

namespace quorvane::transcribe {
namespace {

void discard_log(ggml_log_level, const char*, void*) {}

}  // namespace

struct WhisperContextCache::State {
  struct Entry {
    std::string path;
    Clock::time_point last_use;
    WhisperContext context;
  };

  Clock& clock;
  WhisperCacheOptions options;
  mutable std::mutex mutex;
  std::vector<Entry> entries;  // in insertion order
  TimerId sweep_timer = 0;
  bool sweeping = false;
  std::uint64_t sweep_round = 0;  // clear() starts a new round; a pass of an older one ends

  State(Clock& c, WhisperCacheOptions o) : clock(c), options(o) {}

  // Runs on the clock; reschedules itself for as long as the cache lives.
  static void schedule_sweep(const std::shared_ptr<State>& self) {
    std::weak_ptr<State> weak = self;
    self->sweep_timer = self->clock.schedule_after(self->options.sweep_every, [weak, round = self->sweep_round] {
      auto state = weak.lock();
      if (!state) return;
      std::vector<WhisperContext> released;  // freed outside the lock
      {
        std::lock_guard lock(state->mutex);
        if (state->sweep_round != round) return;
        const auto now = state->clock.now();
        std::erase_if(state->entries, [&](Entry& entry) {
          if (now < entry.last_use || now - entry.last_use < state->options.idle_limit) return false;
          released.push_back(std::move(entry.context));
          return true;
        });
        schedule_sweep(state);
      }
    });
  }
};

WhisperContextCache::WhisperContextCache(Clock& clock, WhisperCacheOptions options)
    : state_(std::make_shared<State>(clock, options)) {}

WhisperContextCache::~WhisperContextCache() {
  std::lock_guard lock(state_->mutex);
  if (state_->sweep_timer != 0) state_->clock.cancel(state_->sweep_timer);
}

WhisperContext load_whisper_model(const std::filesystem::path& path) {
  silence_whisper_logs();
  native::load_cpu_backend();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  whisper_context* context = whisper_init_from_file_with_params_no_state(path.c_str(), params);
  if (context == nullptr) return nullptr;
  return WhisperContext(context, whisper_free);
}

Result<WhisperContext> WhisperContextCache::context_for(const std::filesystem::path& path) {
  silence_whisper_logs();
  State& state = *state_;
  std::lock_guard lock(state.mutex);
  const std::string key = path.native();
  for (auto& entry : state.entries) {
    if (entry.path == key) {
      entry.last_use = state.clock.now();
      return entry.context;
    }
  }
  if (!is_valid_utf8(key)) return fail("model path is not valid UTF-8");
  WhisperContext context = load_whisper_model(path);
  if (!context) return fail("whisper model load failed: Failed to create a new whisper context.");

  std::vector<WhisperContext> released;  // freed after the new entry is in place
  while (state.entries.size() + 1 > state.options.capacity && !state.entries.empty()) {
    // The oldest last use goes; between equal times, the earlier entry.
    auto oldest = std::min_element(state.entries.begin(), state.entries.end(),
                                   [](const auto& a, const auto& b) { return a.last_use < b.last_use; });
    released.push_back(std::move(oldest->context));
    state.entries.erase(oldest);
  }
  state.entries.push_back({key, state.clock.now(), context});
  if (!state.sweeping) {
    state.sweeping = true;
    State::schedule_sweep(state_);
  }
  return context;
}

std::vector<std::string> WhisperContextCache::resident() const {
  std::lock_guard lock(state_->mutex);
  auto entries = state_->entries;
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.last_use < b.last_use; });
  std::vector<std::string> paths;
  for (const auto& entry : entries) paths.push_back(entry.path);
  return paths;
}

void WhisperContextCache::clear() {
  std::vector<WhisperContext> released;  // freed outside the lock
  std::lock_guard lock(state_->mutex);
  if (state_->sweep_timer != 0) state_->clock.cancel(state_->sweep_timer);
  state_->sweep_timer = 0;
  state_->sweeping = false;
  ++state_->sweep_round;
  for (auto& entry : state_->entries) released.push_back(std::move(entry.context));
  state_->entries.clear();
}

void silence_whisper_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(discard_log, nullptr);
    ggml_log_set(discard_log, nullptr);
  });
}

}  // namespace quorvane::transcribe
