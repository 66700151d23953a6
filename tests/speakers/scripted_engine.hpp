#pragma once
// A scripted stand-in for the speech library: diarize() answers what the test scripted (and may
// act while it "runs"), and extractors give each stretch of audio the voiceprint the test
// assigned to its first sample's value, so consolidation and matching see chosen similarities.
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "speakers/speaker_engine.hpp"

namespace quorvane::speakers::fakes {

class ScriptedEngine : public SpeakerEngine, public std::enable_shared_from_this<ScriptedEngine> {
 public:
  using Diarize = std::function<Result<std::vector<RawTurn>>(const DiarizationConfig&, std::span<const float>)>;

  Diarize on_diarize = [](const DiarizationConfig&, std::span<const float>) -> Result<std::vector<RawTurn>> {
    return std::vector<RawTurn>{};
  };
  // Voiceprints by the rounded value of an audio stretch's first sample; `any_voiceprint`, when
  // set, answers every stretch.
  std::map<int, std::vector<float>> voiceprints;
  std::optional<std::vector<float>> any_voiceprint;
  bool extractor_init_fails = false;
  std::size_t ready_after = 1;  // fewer samples: "too little audio for a voiceprint"

  // Back to answering no turns and no voiceprints.
  void reset() {
    on_diarize = [](const DiarizationConfig&, std::span<const float>) -> Result<std::vector<RawTurn>> {
      return std::vector<RawTurn>{};
    };
    voiceprints.clear();
    any_voiceprint.reset();
    extractor_init_fails = false;
  }

  std::atomic<int> diarize_calls{0};
  std::atomic<int> extractors_created{0};
  std::atomic<int> voiceprints_computed{0};
  DiarizationConfig last_config;

  Result<std::vector<RawTurn>> diarize(const DiarizationConfig& config, std::span<const float> samples) override {
    ++diarize_calls;
    last_config = config;
    return on_diarize(config, samples);
  }

  Result<std::unique_ptr<EmbeddingExtractor>> create_extractor(const std::filesystem::path&, int) override {
    if (extractor_init_fails) return fail("embedding extractor init failed");
    ++extractors_created;
    return std::unique_ptr<EmbeddingExtractor>(std::make_unique<Extractor>(*this));
  }

 private:
  class Extractor : public EmbeddingExtractor {
   public:
    explicit Extractor(ScriptedEngine& engine) : engine_(engine) {}
    int dim() const override { return 192; }
    Result<std::vector<float>> compute(std::span<const float> samples) override {
      if (samples.size() < engine_.ready_after) return fail("too little audio for a voiceprint");
      if (engine_.any_voiceprint) {
        ++engine_.voiceprints_computed;
        return *engine_.any_voiceprint;
      }
      auto found = engine_.voiceprints.find(static_cast<int>(std::lround(samples.front())));
      if (found == engine_.voiceprints.end()) return fail("embedding failed");
      ++engine_.voiceprints_computed;
      return found->second;
    }

   private:
    ScriptedEngine& engine_;
  };
};

}  // namespace quorvane::speakers::fakes
