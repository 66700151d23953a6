// whisper.cpp on the generated fixtures: the real Silero VAD (converted to
// ggml) on the speech recording, and full transcription on a random model.
#include <whisper.h>

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "fixture_files.hpp"
#include "native/cpu_backend.hpp"

namespace quorvane::test {
namespace {

class NativeWhisper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    whisper_log_set(quiet_log, nullptr);
    ASSERT_TRUE(native::load_cpu_backend());
    auto audio_or = read_mono_wav(fixture_path("speech_16k.wav"));
    ASSERT_TRUE(audio_or) << audio_or.error();
    audio_ = new MonoAudio(std::move(*audio_or));
    auto spans_or = read_speech_spans(fixture_path("speech_16k.json"));
    ASSERT_TRUE(spans_or) << spans_or.error();
    spans_ = new std::vector<std::pair<double, double>>(std::move(*spans_or));

    whisper_vad_context_params vparams = whisper_vad_default_context_params();
    vparams.n_threads = threads();
    vad_ = whisper_vad_init_from_file_with_params(fixture_path("ggml-silero-v5.bin").c_str(), vparams);

    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = false;
    ctx_ = whisper_init_from_file_with_params(fixture_path("ggml-random-tiny.bin").c_str(), cparams);
  }

  static void TearDownTestSuite() {
    if (vad_ != nullptr) whisper_vad_free(vad_);
    if (ctx_ != nullptr) whisper_free(ctx_);
    delete audio_;
    delete spans_;
    vad_ = nullptr;
    ctx_ = nullptr;
    audio_ = nullptr;
    spans_ = nullptr;
  }

  void SetUp() override { ASSERT_NE(audio_, nullptr) << "the speech fixture did not load"; }

  // One thread: the fixtures are small, and on a loaded machine every barrier between ggml's
  // threads waits for a peer the scheduler has set aside, which stretched two-second tests to
  // five minutes.
  static int threads() { return 1; }

  static inline whisper_vad_context* vad_ = nullptr;
  static inline whisper_context* ctx_ = nullptr;
  static inline MonoAudio* audio_ = nullptr;
  static inline std::vector<std::pair<double, double>>* spans_ = nullptr;
};

TEST_F(NativeWhisper, VadFindsEachSentenceWithin300ms) {
  ASSERT_NE(vad_, nullptr) << "the converted Silero model did not load";
  ASSERT_EQ(audio_->sample_rate, WHISPER_SAMPLE_RATE);

  // A sentence has short pauses between words; the recording separates the two
  // sentences by 2 s. Half a second of silence ends a segment: long enough to
  // keep each sentence whole, short enough to keep the sentences apart.
  whisper_vad_params params = whisper_vad_default_params();
  params.min_silence_duration_ms = 500;

  whisper_vad_segments* segments = whisper_vad_segments_from_samples(
      vad_, params, audio_->samples.data(), static_cast<int>(audio_->samples.size()));
  ASSERT_NE(segments, nullptr);
  const int n = whisper_vad_segments_n_segments(segments);
  ASSERT_EQ(n, static_cast<int>(spans_->size()));
  for (int i = 0; i < n; ++i) {
    // Segment times are in centiseconds.
    const double start = whisper_vad_segments_get_segment_t0(segments, i) / 100.0;
    const double end = whisper_vad_segments_get_segment_t1(segments, i) / 100.0;
    SCOPED_TRACE("segment " + std::to_string(i) + ": " + std::to_string(start) + " - " + std::to_string(end));
    EXPECT_NEAR(start, (*spans_)[i].first, 0.3);
    EXPECT_NEAR(end, (*spans_)[i].second, 0.3);
  }
  whisper_vad_free_segments(segments);
}

TEST_F(NativeWhisper, FullTranscriptionOnRandomModelReturnsSegments) {
  ASSERT_NE(ctx_, nullptr) << "the random whisper model did not load";
  ASSERT_TRUE(whisper_is_multilingual(ctx_));

  const std::string vad_model = fixture_path("ggml-silero-v5.bin");
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = threads();
  params.language = "auto";
  params.max_tokens = 16;  // random weights rarely stop by themselves
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.vad = true;
  params.vad_model_path = vad_model.c_str();

  const int rc = whisper_full(ctx_, params, audio_->samples.data(), static_cast<int>(audio_->samples.size()));
  ASSERT_EQ(rc, 0);
  const int n = whisper_full_n_segments(ctx_);
  ASSERT_GE(n, 1);
  for (int i = 0; i < n; ++i) {
    EXPECT_NE(whisper_full_get_segment_text(ctx_, i), nullptr);
    EXPECT_LE(whisper_full_get_segment_t0(ctx_, i), whisper_full_get_segment_t1(ctx_, i));
  }
  // Auto-detection picked some language of the multilingual vocabulary.
  const int lang = whisper_full_lang_id(ctx_);
  EXPECT_GE(lang, 0);
  EXPECT_LE(lang, whisper_lang_max_id());
}

}  // namespace
}  // namespace quorvane::test
