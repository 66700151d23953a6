// sherpa-onnx behind SpeakerEngine. Every object the library hands out is released on every
// path; nothing is cached between runs.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "speakers/speaker_engine.hpp"
#include "speakers/sherpa_onnx_c.hpp"

namespace quorvane::speakers {

namespace {

// The library takes an int32 sample count.
constexpr std::size_t kMaxSamples = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// Thrown from the progress callback to leave the library's loop (its return value is ignored).
struct Stopped {};

// Receives the stop token through the untyped argument. The progress counts are not used, and a
// stop takes effect only when the library next calls here.
std::int32_t stop_between_chunks(std::int32_t, std::int32_t, void* arg) {
  if (static_cast<const std::stop_token*>(arg)->stop_requested()) throw Stopped{};
  return 0;
}

// Owns one library extractor handle and destroys it with itself. Copying is disabled because two
// owners would destroy the same handle twice.
class SherpaExtractor final : public EmbeddingExtractor {
 public:
  SherpaExtractor(const SherpaOnnxSpeakerEmbeddingExtractor* handle, int dim) : handle_(handle), dim_(dim) {}
  ~SherpaExtractor() override { SherpaOnnxDestroySpeakerEmbeddingExtractor(handle_); }
  SherpaExtractor(const SherpaExtractor&) = delete;
  SherpaExtractor& operator=(const SherpaExtractor&) = delete;

  int dim() const override { return dim_; }

  // Each call uses a fresh stream, so audio from one call does not mix into the next voiceprint.
  // The order is fixed: feed the samples, mark the input finished, ask whether there is enough,
  // then compute.
  Result<std::vector<float>> compute(std::span<const float> samples) override {
    const SherpaOnnxOnlineStream* stream = SherpaOnnxSpeakerEmbeddingExtractorCreateStream(handle_);
    if (stream == nullptr) return fail("embedding stream create failed");
    // Releases the stream on every return below, including the early failures, and if copying the
    // embedding throws.
    struct StreamGuard {
      const SherpaOnnxOnlineStream* stream;
      ~StreamGuard() { SherpaOnnxDestroyOnlineStream(stream); }
    } guard{stream};
    // Longer audio is cut to its first 2147483647 samples, about 37 hours at 16 kHz, instead of
    // overflowing the int32 count.
    const auto n = static_cast<std::int32_t>(std::min(samples.size(), kMaxSamples));
    SherpaOnnxOnlineStreamAcceptWaveform(stream, kSampleRate, samples.data(), n);
    SherpaOnnxOnlineStreamInputFinished(stream);
    if (SherpaOnnxSpeakerEmbeddingExtractorIsReady(handle_, stream) == 0) return fail("too little audio for a voiceprint");
    const float* embedding = SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(handle_, stream);
    if (embedding == nullptr) return fail("embedding failed");
    // The library owns the returned array, so its dim_ floats are copied out before it is
    // destroyed.
    std::vector<float> voiceprint(embedding, embedding + dim_);
    SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(embedding);
    return voiceprint;
  }

 private:
  const SherpaOnnxSpeakerEmbeddingExtractor* handle_;
  int dim_;
};

// Holds no fields: both methods build what they need from their arguments, and models are loaded
// anew on each call.
class SherpaEngine final : public SpeakerEngine {
 public:
  // Builds the library's configuration, runs it over the samples and copies the segments into
  // turns ordered by start time. Returns "cancelled" when the stop token ended the run.
  Result<std::vector<RawTurn>> diarize(const DiarizationConfig& config, std::span<const float> samples) override {
    // The strings stay alive until the library call returns.
    const std::string segmentation = config.segmentation_model.string();
    const std::string embedding = config.embedding_model.string();
    const std::string provider = "cpu";
    // Zero-initialised, so the fields not set below, window_shift_ratio and compute_confidence,
    // are passed as 0 rather than as garbage.
    SherpaOnnxOfflineSpeakerDiarizationConfig c{};
    c.segmentation.pyannote.model = segmentation.c_str();
    c.segmentation.num_threads = config.threads;
    c.segmentation.debug = 0;
    c.segmentation.provider = provider.c_str();
    c.embedding.model = embedding.c_str();
    c.embedding.num_threads = config.threads;
    c.embedding.debug = 0;
    c.embedding.provider = provider.c_str();
    // A count of 0 or less makes the library cluster by the threshold set on the next line.
    c.clustering.num_clusters = config.num_clusters;
    c.clustering.threshold = config.threshold;
    c.min_duration_on = config.min_duration_on;
    c.min_duration_off = config.min_duration_off;

    const SherpaOnnxOfflineSpeakerDiarization* sd = SherpaOnnxCreateOfflineSpeakerDiarization(&c);
    if (sd == nullptr) return fail("diarization init failed (see log for model errors)");
    const auto n = static_cast<std::int32_t>(std::min(samples.size(), kMaxSamples));
    const SherpaOnnxOfflineSpeakerDiarizationResult* result = nullptr;
    try {
      // A local copy gives the callback a non-const address to receive as void*. It shares its
      // stop state with the caller's token and outlives the library call.
      std::stop_token cancel = config.cancel;
      result = SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback(sd, samples.data(), n, stop_between_chunks, &cancel);
    } catch (const Stopped&) {
      // The throw left no result to free, so only the diarizer is destroyed.
      SherpaOnnxDestroyOfflineSpeakerDiarization(sd);
      return fail("cancelled");
    }
    if (result == nullptr) {
      SherpaOnnxDestroyOfflineSpeakerDiarization(sd);
      return fail("diarization failed (see log for detail)");
    }
    std::vector<RawTurn> turns;
    const std::int32_t count = SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(result);
    // No segments is a success with an empty list, for example when nobody speaks.
    if (count >= 1) {
      const SherpaOnnxOfflineSpeakerDiarizationSegment* segments =
          SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(result);
      if (segments != nullptr) {
        turns.reserve(static_cast<std::size_t>(count));
        for (std::int32_t i = 0; i < count; ++i) turns.push_back({segments[i].start, segments[i].end, segments[i].speaker});
        SherpaOnnxOfflineSpeakerDiarizationDestroySegment(segments);
      }
    }
    // The result is released before the diarizer that produced it, once the turns hold their own
    // copies.
    SherpaOnnxOfflineSpeakerDiarizationDestroyResult(result);
    SherpaOnnxDestroyOfflineSpeakerDiarization(sd);
    return turns;
  }

  Result<std::unique_ptr<EmbeddingExtractor>> create_extractor(const std::filesystem::path& model, int threads) override {
    const std::string path = model.string();
    SherpaOnnxSpeakerEmbeddingExtractorConfig c{};
    c.model = path.c_str();
    c.num_threads = threads;
    c.debug = 0;
    c.provider = "cpu";
    const SherpaOnnxSpeakerEmbeddingExtractor* handle = SherpaOnnxCreateSpeakerEmbeddingExtractor(&c);
    if (handle == nullptr) return fail("embedding extractor init failed");
    // The extractor object takes over the handle here. The dimension is read once and later sets
    // how many floats compute() copies.
    return std::unique_ptr<EmbeddingExtractor>(
        std::make_unique<SherpaExtractor>(handle, SherpaOnnxSpeakerEmbeddingExtractorDim(handle)));
  }
};

}  // namespace

// Callers see only the SpeakerEngine interface; the library's types stay inside this source.
std::shared_ptr<SpeakerEngine> sherpa_speaker_engine() { return std::make_shared<SherpaEngine>(); }

// Affects only the calling thread, so it must run on the thread that does the heavy work. The
// return value is ignored, so a refusal leaves the priority as it was.
void lower_thread_priority() {
  // Linux nice values are per thread; 10 is the usual background level.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
}

}  // namespace quorvane::speakers
