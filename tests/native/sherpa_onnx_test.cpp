// sherpa-onnx offline speaker diarization through our own C declarations, on
// the synthetic segmentation and embedding models.
#include <string>

#include <gtest/gtest.h>

#include "fixture_files.hpp"
#include "speakers/sherpa_onnx_c.hpp"

namespace quorvane::test {
namespace {

// The config keeps raw c_str() pointers into both arguments, so the caller's strings must live as
// long as the config is used. A temporary std::string passed here would leave dangling model
// paths.
SherpaOnnxOfflineSpeakerDiarizationConfig diarization_config(const std::string& segmentation,
                                                             const std::string& embedding) {
  // The braces zero the whole C struct, so a field not assigned below reaches the library as 0 or
  // a null pointer, not as stack garbage.
  SherpaOnnxOfflineSpeakerDiarizationConfig config{};
  config.segmentation.pyannote.model = segmentation.c_str();
  config.segmentation.pyannote.window_shift_ratio = 0.5f;
  config.segmentation.num_threads = 1;
  config.segmentation.provider = "cpu";
  config.embedding.model = embedding.c_str();
  config.embedding.num_threads = 1;
  config.embedding.provider = "cpu";
  // With -1 the number of speakers is left open and the clustering threshold on the next line
  // decides it.
  config.clustering.num_clusters = -1;
  config.clustering.threshold = 0.5f;
  config.min_duration_on = 0.3f;
  config.min_duration_off = 0.5f;
  return config;
}

class NativeSherpaOnnx : public ::testing::Test {
 protected:
  // Loads the recording once for the suite. A failed ASSERT only leaves this function, so audio_
  // stays null and SetUp is what stops a test from dereferencing it.
  static void SetUpTestSuite() {
    auto audio_or = read_mono_wav(fixture_path("speech_16k.wav"));
    ASSERT_TRUE(audio_or) << audio_or.error();
    audio_ = new MonoAudio(std::move(*audio_or));
  }
  static void TearDownTestSuite() {
    delete audio_;
    audio_ = nullptr;
  }

  void SetUp() override { ASSERT_NE(audio_, nullptr) << "the speech fixture did not load"; }

  static inline MonoAudio* audio_ = nullptr;
  // Members of the fixture object, so they outlive the config a test body builds from them.
  const std::string segmentation_ = fixture_path("onnx/seg.onnx");
  const std::string embedding_ = fixture_path("onnx/emb.onnx");
};

TEST_F(NativeSherpaOnnx, ReportsPinnedVersion) {
  EXPECT_STREQ(SherpaOnnxGetVersionStr(), "2.0.3");
  EXPECT_STRNE(SherpaOnnxGetGitSha1(), "");
  EXPECT_STRNE(SherpaOnnxGetGitDate(), "");
}

TEST_F(NativeSherpaOnnx, DiarizesRecordingIntoSortedSegments) {
  const auto config = diarization_config(segmentation_, embedding_);
  const SherpaOnnxOfflineSpeakerDiarization* sd = SherpaOnnxCreateOfflineSpeakerDiarization(&config);
  ASSERT_NE(sd, nullptr);
  // Process takes samples without a rate, so a recording at another rate would be misread instead
  // of refused.
  ASSERT_EQ(SherpaOnnxOfflineSpeakerDiarizationGetSampleRate(sd), audio_->sample_rate);

  const SherpaOnnxOfflineSpeakerDiarizationResult* result = SherpaOnnxOfflineSpeakerDiarizationProcess(
      sd, audio_->samples.data(), static_cast<int32_t>(audio_->samples.size()));
  ASSERT_NE(result, nullptr);
  const int32_t speakers = SherpaOnnxOfflineSpeakerDiarizationResultGetNumSpeakers(result);
  const int32_t n = SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(result);
  EXPECT_GE(speakers, 1);
  EXPECT_GE(n, 1);

  // The weights are random, so only the shape of the answer can be checked.
  const float duration = static_cast<float>(audio_->samples.size()) / static_cast<float>(audio_->sample_rate);
  // The sorted array is an allocation of its own, released by DestroySegment apart from the
  // result.
  const SherpaOnnxOfflineSpeakerDiarizationSegment* segments =
      SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(result);
  if (n > 0) {
    ASSERT_NE(segments, nullptr);
  }
  for (int32_t i = 0; i < n; ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    EXPECT_GE(segments[i].start, 0.0f);
    EXPECT_LT(segments[i].start, segments[i].end);
    // The 0.01 s of slack allows for rounding of the last segment's end.
    EXPECT_LE(segments[i].end, duration + 0.01f);
    EXPECT_GE(segments[i].speaker, 0);
    // Speaker numbers start at 0, so with 2 speakers only 0 and 1 are valid.
    EXPECT_LT(segments[i].speaker, speakers);
    if (i > 0) {
      EXPECT_LE(segments[i - 1].start, segments[i].start);
    }
  }
  if (segments != nullptr) SherpaOnnxOfflineSpeakerDiarizationDestroySegment(segments);
  SherpaOnnxOfflineSpeakerDiarizationDestroyResult(result);
  SherpaOnnxDestroyOfflineSpeakerDiarization(sd);
}

TEST_F(NativeSherpaOnnx, MissingModelFileGivesNull) {
  const std::string missing = fixture_path("onnx/does-not-exist.onnx");
  // The table owns copies of the paths, which keeps the pointers inside each config valid for the
  // whole pass of the loop.
  const struct {
    const char* name;
    std::string segmentation, embedding;
  } cases[] = {
      {"segmentation", missing, embedding_},
      {"embedding", segmentation_, missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("missing ") + c.name + " model");
    const auto config = diarization_config(c.segmentation, c.embedding);
    const SherpaOnnxOfflineSpeakerDiarization* sd = SherpaOnnxCreateOfflineSpeakerDiarization(&config);
    EXPECT_EQ(sd, nullptr);
    // Reached only when the expectation above has failed: the handle is freed and the remaining
    // case still runs.
    if (sd != nullptr) SherpaOnnxDestroyOfflineSpeakerDiarization(sd);
  }
}

}  // namespace
}  // namespace quorvane::test
