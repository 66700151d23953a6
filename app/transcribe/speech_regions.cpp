/*
 * Turns 16 kHz samples into speech spans in milliseconds, in two stages. SpeechDetector pushes the
 * samples through whisper.cpp's VAD and collects one probability per window;
 * regions_from_probabilities then works on those numbers alone, without a model. done_ marks how
 * far the samples have been run, and error_ ends further work once it is set, which lets feed()
 * and finish() share run(). The free functions chain the stages for audio that is already
 * complete.
 */
#include "transcribe/speech_regions.hpp"

#include <whisper.h>

#include <algorithm>

#include "native/cpu_backend.hpp"
#include "runtime/text.hpp"
#include "transcribe/whisper_cache.hpp"

namespace quorvane::transcribe {
namespace {

constexpr float kThreshold = 0.5F;
// 0.35, below the start threshold, so a probability wavering around 0.5 does not cut a region into
// pieces.
constexpr float kEndThreshold = kThreshold - 0.15F;
// At 16 samples per ms, these four come to 4000, 1600, 3200 and 480 samples.
constexpr std::int64_t kMinSpeechSamples = 16000 * 250 / 1000;
constexpr std::int64_t kMinSilenceSamples = 16000 * 100 / 1000;
constexpr std::int64_t kMergeGapSamples = 16000 * 200 / 1000;
constexpr std::int64_t kPadSamples = 16000 * 30 / 1000;

// Whole centiseconds, as the library reports region times, in ms.
std::int64_t samples_to_ms(std::int64_t samples) {
  // Rounds to the nearest centisecond, then scales to ms: 512 samples are 3.2 centiseconds, which
  // gives 30 ms.
  return static_cast<std::int64_t>(static_cast<double>(samples) / 16000.0 * 100.0 + 0.5) * 10;
}

}  // namespace

SpeechDetector::SpeechDetector(std::filesystem::path vad_model, VadOptions options)
    : model_(std::move(vad_model)), options_(std::move(options)) {}

SpeechDetector::~SpeechDetector() {
  if (vad_ != nullptr) whisper_vad_free(vad_);
}

void SpeechDetector::load() {
  // A kept error also returns here, so a failed load is not tried again by later calls.
  if (error_ || vad_ != nullptr) return;
  silence_whisper_logs();
  if (!is_valid_utf8(model_.native())) {
    error_ = "vad model path is not valid UTF-8";
    return;
  }
  native::load_cpu_backend();
  whisper_vad_context_params context_params = whisper_vad_default_context_params();
  context_params.n_threads = std::max(options_.threads, 1);
  context_params.use_gpu = false;
  context_params.gpu_device = 0;
  vad_ = whisper_vad_init_from_file_with_params(model_.c_str(), context_params);
  if (vad_ == nullptr) {
    error_ = "vad model load failed: Whisper returned a null pointer.";
    return;
  }
  // run() uses the call that does not reset, so the state has to be reset here, once.
  whisper_vad_reset_state(vad_);
}

// Runs the windows of samples[done_, end), in blocks with a stop check before each.
void SpeechDetector::run(std::span<const float> samples, std::size_t end) {
  load();
  if (error_) return;
  // With the default 256 windows a block is 131072 samples. Zero or a negative setting still gives
  // one window, so the loop advances.
  const std::size_t block = static_cast<std::size_t>(std::max(options_.windows_per_block, 1)) * kVadWindowSamples;
  while (done_ < end) {
    if (options_.cancel.stop_requested()) {
      error_ = "cancelled";
      return;
    }
    const auto count = static_cast<int>(std::min(block, end - done_));
    // The state carries over from the window before: one pass over the whole audio.
    if (!whisper_vad_detect_speech_no_reset(vad_, samples.data() + done_, count)) {
      error_ = "vad inference failed: Whisper returned a null pointer.";
      return;
    }
    // These belong to the latest block and are copied now, because the next call overwrites them.
    const float* block_probabilities = whisper_vad_probs(vad_);
    probabilities_.insert(probabilities_.end(), block_probabilities, block_probabilities + whisper_vad_n_probs(vad_));
    done_ += static_cast<std::size_t>(count);
  }
}

void SpeechDetector::feed(std::span<const float> samples) {
  // 1300 samples give 1024 here. The other 276 wait for a later call, because a part-window run in
  // mid-stream would be padded and shift the windows after it.
  const std::size_t whole = samples.size() / kVadWindowSamples * kVadWindowSamples;
  if (whole > done_) run(samples, whole);
}

Result<std::vector<float>> SpeechDetector::finish(std::span<const float> samples) {
  // Also for no audio at all: the model is loaded, so one that cannot load says so.
  if (samples.size() >= done_) run(samples, samples.size());
  if (error_) return fail(*error_);
  return std::move(probabilities_);
}

Result<std::vector<float>> speech_probabilities(std::span<const float> samples, const std::filesystem::path& vad_model,
                                                const VadOptions& options) {
  SpeechDetector detector(vad_model, options);
  return detector.finish(samples);
}

Result<std::vector<Span>> detect_speech_regions(std::span<const float> samples, const std::filesystem::path& vad_model,
                                                const VadOptions& options) {
  auto probabilities = speech_probabilities(samples, vad_model, options);
  if (!probabilities) return fail(probabilities.error());
  return regions_from_probabilities(*probabilities);
}

// Works in samples until the last step. Speech in windows 2 to 9, with silence after it, is 1024
// to 5120 raw, 544 to 5600 once padded, and 30 to 350 ms in the result.
std::vector<Span> regions_from_probabilities(std::span<const float> probabilities) {
  struct Region {
    std::int64_t start;
    std::int64_t end;
  };
  std::vector<Region> speech;
  bool in_speech = false;
  std::int64_t speech_start = 0;
  std::int64_t silence_start = 0;  // 0: no silence seen since the region's last speech
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    const float p = probabilities[i];
    const auto at = static_cast<std::int64_t>(i) * kVadWindowSamples;
    if (p >= kThreshold) {
      silence_start = 0;
      if (!in_speech) {
        in_speech = true;
        speech_start = at;
      }
      continue;
    }
    // A window from 0.35 up to 0.5 neither starts nor cancels a silence, but its time counts
    // towards one already begun.
    if (!in_speech || p >= kEndThreshold) continue;
    // 0 can stand for none because a silence follows at least one speech window, so its position
    // is 512 or more.
    if (silence_start == 0) silence_start = at;
    // In an unbroken silence the fourth low window is only 1536 samples after the first; the
    // fifth, at 2048, closes the region.
    if (at - silence_start < kMinSilenceSamples) continue;
    // The region ends where the silence began, not where it was confirmed. Seven windows (3584
    // samples) are too short, eight (4096) are kept.
    if (silence_start - speech_start > kMinSpeechSamples) speech.push_back({speech_start, silence_start});
    in_speech = false;
    silence_start = 0;
  }
  const auto audio_end = static_cast<std::int64_t>(probabilities.size()) * kVadWindowSamples;
  if (in_speech && audio_end - speech_start > kMinSpeechSamples) speech.push_back({speech_start, audio_end});

  std::vector<Region> merged;
  for (const auto& region : speech) {
    // Six silent windows (3072 samples) are bridged, seven (3584) keep the regions apart. Short
    // pieces were dropped before this, so they cannot add up to a region.
    if (!merged.empty() && region.start - merged.back().end < kMergeGapSamples) {
      merged.back().end = region.end;
    } else {
      merged.push_back(region);
    }
  }
  std::erase_if(merged, [](const Region& r) { return r.end - r.start < kMinSpeechSamples; });

  for (std::size_t i = 0; i < merged.size(); ++i) {
    // Each turn pads its own end and the next region's start, so the first start needs a step of
    // its own.
    if (i == 0) merged[i].start = std::max<std::int64_t>(merged[i].start - kPadSamples, 0);
    if (i + 1 < merged.size()) {
      const std::int64_t gap = merged[i + 1].start - merged[i].end;
      if (gap < 2 * kPadSamples) {
        merged[i].end += gap / 2;
        merged[i + 1].start = std::max<std::int64_t>(merged[i + 1].start - gap / 2, 0);
      } else {
        merged[i].end = std::min(merged[i].end + kPadSamples, audio_end);
        merged[i + 1].start = std::max<std::int64_t>(merged[i + 1].start - kPadSamples, 0);
      }
    } else {
      merged[i].end = std::min(merged[i].end + kPadSamples, audio_end);
    }
  }
  std::vector<Span> regions;
  regions.reserve(merged.size());
  for (const auto& region : merged) regions.push_back({samples_to_ms(region.start), samples_to_ms(region.end)});
  return regions;
}

}  // namespace quorvane::transcribe
