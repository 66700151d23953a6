#pragma once
// Speech regions of 16 kHz mono audio from the Silero VAD through whisper.cpp.
//
// The network runs on one thread by default: it is small and steps one 32 ms window at a time,
// so more threads only synchronise per window, and on a busy machine their spinning workers
// starve each other (minutes for what one thread does in a second). Audio is fed in blocks of
// whole windows with the network's state carried across, so the probabilities are those of one
// pass over the whole file; the stop token is checked between blocks.
//
// Errors: "vad model path is not valid UTF-8", "vad model load failed: Whisper returned a null
// pointer.", "vad inference failed: Whisper returned a null pointer.", and "cancelled".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "transcribe/decoding.hpp"

struct whisper_vad_context;

namespace quorvane::transcribe {

inline constexpr int kVadWindowSamples = 512;  // one probability per window at 16 kHz

struct VadOptions {
  int threads = 1;
  std::stop_token cancel;
  int windows_per_block = 256;  // about 8 s of audio between stop checks
};

// Speech detection over audio that is still arriving: whole windows run as they come in, with
// the network's state carried across, so the probabilities are exactly those of one pass over
// the whole audio. The model is loaded by load(), or else by the first window, so audio that
// never arrives loads nothing unless asked. The first error (a model that does not load, a
// failed window, "cancelled") stops the work and is what finish() returns.
class SpeechDetector {
 public:
  SpeechDetector(std::filesystem::path vad_model, VadOptions options = {});
  ~SpeechDetector();
  SpeechDetector(const SpeechDetector&) = delete;
  SpeechDetector& operator=(const SpeechDetector&) = delete;

  // Loads the model now (once), so the first window does not wait for it; a failure is kept as
  // the first error.
  void load();
  // `samples` is all the audio so far (each call's a prefix of the next one's): runs the whole
  // windows not yet seen.
  void feed(std::span<const float> samples);
  // Runs the rest of `samples` (the whole audio), the last part-window padded with silence.
  Result<std::vector<float>> finish(std::span<const float> samples);

  // The probabilities of the windows run so far; empty again once finish() has handed them over.
  std::span<const float> probabilities() const { return probabilities_; }
  // The work has stopped on an error (finish() returns it).
  bool failed() const { return error_.has_value(); }

 private:
  void run(std::span<const float> samples, std::size_t end);

  std::filesystem::path model_;
  VadOptions options_;
  ::whisper_vad_context* vad_ = nullptr;
  std::size_t done_ = 0;  // samples already run
  std::vector<float> probabilities_;
  std::optional<std::string> error_;
};

// Speech regions in ms.
Result<std::vector<Span>> detect_speech_regions(std::span<const float> samples, const std::filesystem::path& vad_model,
                                                const VadOptions& options = {});

// The speech probability of every window, in order.
Result<std::vector<float>> speech_probabilities(std::span<const float> samples, const std::filesystem::path& vad_model,
                                                const VadOptions& options = {});

// Regions from window probabilities: speech starts at a window at or above 0.5 and ends after
// 100 ms below 0.35; regions shorter than 250 ms are dropped, gaps under 200 ms joined, and each
// region padded by 30 ms (half the gap when two are closer than twice that).
std::vector<Span> regions_from_probabilities(std::span<const float> probabilities);

}  // namespace quorvane::transcribe
