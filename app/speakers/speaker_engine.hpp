#pragma once
// The speech library behind one interface: offline speaker diarization of a whole recording and
// speaker-embedding extractors. The application uses sherpa-onnx; tests script a fake.
//
// Both calls block. diarize() is given 16 kHz mono samples and returns the library's turns
// ordered by start; an extractor is used by one thread at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "runtime/result.hpp"

namespace quorvane::speakers {

inline constexpr int kSampleRate = 16000;

// One turn as the library reports it: seconds from the start, and its cluster id.
struct RawTurn {
  float start = 0;
  float end = 0;
  std::int32_t speaker = 0;
  bool operator==(const RawTurn&) const = default;
};

struct DiarizationConfig {
  std::filesystem::path segmentation_model;
  std::filesystem::path embedding_model;
  int threads = 2;             // for both models
  std::int32_t num_clusters = -1;  // -1: cluster by the threshold
  float threshold = 0.5f;
  float min_duration_on = 0.3f;
  float min_duration_off = 0.5f;
  // Checked between the library's embedding chunks; a stop ends the call with "cancelled".
  std::stop_token cancel;
};

class EmbeddingExtractor {
 public:
  virtual ~EmbeddingExtractor() = default;
  virtual int dim() const = 0;
  // Errors: "embedding stream create failed", "too little audio for a voiceprint",
  // "embedding failed".
  virtual Result<std::vector<float>> compute(std::span<const float> samples) = 0;
};

class SpeakerEngine {
 public:
  virtual ~SpeakerEngine() = default;
  // Errors: "diarization init failed (see log for model errors)", "diarization failed (see log
  // for detail)", "cancelled".
  virtual Result<std::vector<RawTurn>> diarize(const DiarizationConfig& config, std::span<const float> samples) = 0;
  // Error: "embedding extractor init failed".
  virtual Result<std::unique_ptr<EmbeddingExtractor>> create_extractor(const std::filesystem::path& model,
                                                                       int threads) = 0;
};

// sherpa-onnx through its C library, provider "cpu".
std::shared_ptr<SpeakerEngine> sherpa_speaker_engine();

// Lowers the calling thread's scheduling priority (a background utility class); best effort.
void lower_thread_priority();

}  // namespace quorvane::speakers
