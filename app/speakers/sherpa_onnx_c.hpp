#pragma once
// Our own declarations of the sherpa-onnx 2.0.3 C API for offline speaker
// diarization: no C header ships with the library, and its structs changed
// between releases, so the layout is pinned here and checked at compile time.
// Only the functions we call are declared. Upgrading the library means
// re-checking every size and offset below against the new build.
#include <cstddef>
#include <cstdint>

extern "C" {

struct SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig {
  const char* model;
  float window_shift_ratio;
};

struct SherpaOnnxOfflineSpeakerSegmentationModelConfig {
  SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig pyannote;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};

struct SherpaOnnxSpeakerEmbeddingExtractorConfig {
  const char* model;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};

struct SherpaOnnxFastClusteringConfig {
  // Known speaker count, or <= 0 to cluster by threshold.
  int32_t num_clusters;
  float threshold;
};

struct SherpaOnnxOfflineSpeakerDiarizationConfig {
  SherpaOnnxOfflineSpeakerSegmentationModelConfig segmentation;
  SherpaOnnxSpeakerEmbeddingExtractorConfig embedding;
  SherpaOnnxFastClusteringConfig clustering;
  int32_t compute_confidence;
  float min_duration_on;
  float min_duration_off;
};

struct SherpaOnnxOfflineSpeakerDiarizationSegment {
  float start;
  float end;
  int32_t speaker;
  float confidence;
};

struct SherpaOnnxOfflineSpeakerDiarization;        // opaque
struct SherpaOnnxOfflineSpeakerDiarizationResult;  // opaque

const char* SherpaOnnxGetVersionStr();
const char* SherpaOnnxGetGitSha1();
const char* SherpaOnnxGetGitDate();

// Returns NULL when a model file is missing. Models with wrong metadata may end
// the process instead, so check their metadata before calling this.
const SherpaOnnxOfflineSpeakerDiarization* SherpaOnnxCreateOfflineSpeakerDiarization(
    const SherpaOnnxOfflineSpeakerDiarizationConfig* config);
void SherpaOnnxDestroyOfflineSpeakerDiarization(const SherpaOnnxOfflineSpeakerDiarization* sd);

int32_t SherpaOnnxOfflineSpeakerDiarizationGetSampleRate(const SherpaOnnxOfflineSpeakerDiarization* sd);

// Samples are mono floats in [-1, 1] at the sample rate above.
const SherpaOnnxOfflineSpeakerDiarizationResult* SherpaOnnxOfflineSpeakerDiarizationProcess(
    const SherpaOnnxOfflineSpeakerDiarization* sd, const float* samples, int32_t n);

// Called after each chunk of the embedding phase. The library ignores the return value, so a
// caller that wants to stop throws from it: the call unwinds through the library's C++ frames
// and the diarizer stays usable and destroyable (checked against 2.0.3).
typedef int32_t (*SherpaOnnxOfflineSpeakerDiarizationProgressCallback)(int32_t num_processed_chunks,
                                                                        int32_t num_total_chunks, void* arg);
const SherpaOnnxOfflineSpeakerDiarizationResult* SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback(
    const SherpaOnnxOfflineSpeakerDiarization* sd, const float* samples, int32_t n,
    SherpaOnnxOfflineSpeakerDiarizationProgressCallback callback, void* arg);

int32_t SherpaOnnxOfflineSpeakerDiarizationResultGetNumSpeakers(const SherpaOnnxOfflineSpeakerDiarizationResult* r);
int32_t SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(const SherpaOnnxOfflineSpeakerDiarizationResult* r);

// Returns an array of GetNumSegments() segments, freed with DestroySegment.
const SherpaOnnxOfflineSpeakerDiarizationSegment* SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(
    const SherpaOnnxOfflineSpeakerDiarizationResult* r);
void SherpaOnnxOfflineSpeakerDiarizationDestroySegment(const SherpaOnnxOfflineSpeakerDiarizationSegment* s);
void SherpaOnnxOfflineSpeakerDiarizationDestroyResult(const SherpaOnnxOfflineSpeakerDiarizationResult* r);

// Speaker embeddings (voiceprints) of one stretch of audio at a time.
struct SherpaOnnxSpeakerEmbeddingExtractor;  // opaque
struct SherpaOnnxOnlineStream;               // opaque

// Returns NULL when the model cannot be loaded.
const SherpaOnnxSpeakerEmbeddingExtractor* SherpaOnnxCreateSpeakerEmbeddingExtractor(
    const SherpaOnnxSpeakerEmbeddingExtractorConfig* config);
void SherpaOnnxDestroySpeakerEmbeddingExtractor(const SherpaOnnxSpeakerEmbeddingExtractor* ex);
int32_t SherpaOnnxSpeakerEmbeddingExtractorDim(const SherpaOnnxSpeakerEmbeddingExtractor* ex);
const SherpaOnnxOnlineStream* SherpaOnnxSpeakerEmbeddingExtractorCreateStream(
    const SherpaOnnxSpeakerEmbeddingExtractor* ex);
void SherpaOnnxDestroyOnlineStream(const SherpaOnnxOnlineStream* stream);
void SherpaOnnxOnlineStreamAcceptWaveform(const SherpaOnnxOnlineStream* stream, int32_t sample_rate,
                                          const float* samples, int32_t n);
void SherpaOnnxOnlineStreamInputFinished(const SherpaOnnxOnlineStream* stream);
int32_t SherpaOnnxSpeakerEmbeddingExtractorIsReady(const SherpaOnnxSpeakerEmbeddingExtractor* ex,
                                                   const SherpaOnnxOnlineStream* stream);
// Returns Dim() floats, freed with DestroyEmbedding.
const float* SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(const SherpaOnnxSpeakerEmbeddingExtractor* ex,
                                                                 const SherpaOnnxOnlineStream* stream);
void SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(const float* embedding);

}  // extern "C"

// Layout of the 2.0.3 library, read from the offsets its code loads.
static_assert(sizeof(void*) == 8, "the layout checks below are for 64-bit builds");
static_assert(sizeof(SherpaOnnxOfflineSpeakerDiarizationConfig) == 80);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, segmentation.pyannote.model) == 0x00);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, segmentation.pyannote.window_shift_ratio) == 0x08);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, segmentation.num_threads) == 0x10);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, segmentation.debug) == 0x14);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, segmentation.provider) == 0x18);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, embedding.model) == 0x20);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, embedding.num_threads) == 0x28);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, embedding.debug) == 0x2c);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, embedding.provider) == 0x30);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, clustering.num_clusters) == 0x38);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, clustering.threshold) == 0x3c);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, compute_confidence) == 0x40);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, min_duration_on) == 0x44);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, min_duration_off) == 0x48);
static_assert(sizeof(SherpaOnnxSpeakerEmbeddingExtractorConfig) == 24);
static_assert(sizeof(SherpaOnnxOfflineSpeakerDiarizationSegment) == 16);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationSegment, start) == 0);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationSegment, end) == 4);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationSegment, speaker) == 8);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationSegment, confidence) == 12);
