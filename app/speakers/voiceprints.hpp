#pragma once
// Voiceprints and the consolidation of a diarization's raw clusters.
//
// - LazyEmbeddingExtractor makes its extractor on first use, on a short-lived thread, once: a
//   failure is kept and every later use fails with the same text without trying again.
// - gather_turn_audio takes at most 20 s of a speaker's audio, longest turns first.
// - consolidate_clusters embeds each raw cluster once, merges clusters whose voiceprints are
//   similar (cosine >= 0.6, most similar pair first, duration-weighted centroids), drops
//   clusters with under 3 s of audio, and renumbers speakers from 0 by speaking time. When no
//   cluster can be embedded the turns come back as the library made them.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/result.hpp"
#include "speakers/speaker_engine.hpp"

namespace quorvane::speakers {

inline constexpr std::size_t kMaxVoiceprintSamples = 320'000;  // 20 s
inline constexpr std::size_t kMinVoiceprintSamples = 48'000;   // 3 s
inline constexpr float kMergeThreshold = 0.6f;

// Threads for one local inference run: the processors this process may use minus 2, at least 2;
// the fallback when that count is unknown (nothing here tells efficiency cores apart, so every
// allowed processor counts).
unsigned inference_thread_count(unsigned fallback);
unsigned inference_threads_for(int processors, unsigned fallback);

class LazyEmbeddingExtractor {
 public:
  LazyEmbeddingExtractor(std::shared_ptr<SpeakerEngine> engine, std::filesystem::path model)
      : engine_(std::move(engine)), model_(std::move(model)) {}

  // Consumes the samples. Creates the extractor first when needed ("embedding model missing:
  // {}", "embedding extractor init failed", "embedding extractor thread panicked").
  Result<std::vector<float>> compute_voiceprint(std::vector<float> samples);
  bool created() const { return std::holds_alternative<std::unique_ptr<EmbeddingExtractor>>(state_); }

 private:
  std::shared_ptr<SpeakerEngine> engine_;
  std::filesystem::path model_;
  std::variant<std::monostate, std::unique_ptr<EmbeddingExtractor>, std::string> state_;
};

using TimeRange = std::pair<float, float>;  // seconds

std::vector<float> gather_turn_audio(std::span<const float> samples, const std::vector<TimeRange>& ranges);
float cosine_similarity(std::span<const float> a, std::span<const float> b);
std::vector<float> normalized_copy(std::span<const float> v);

struct Consolidated {
  std::vector<RawTurn> turns;
  float embed_seconds = 0;
};
Consolidated consolidate_clusters(LazyEmbeddingExtractor& extractor, std::span<const float> samples,
                                  const std::vector<RawTurn>& turns);

}  // namespace quorvane::speakers
