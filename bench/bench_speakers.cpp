// The diarization job against sherpa-onnx's bare process call on the same audio and models (the
// generated segmentation and embedding models, 60 s of two espeak voices taking turns), both
// with the thread count the job uses; the bare side decodes the file with ffmpeg as the job
// does. Random weights: speed only.
// BM_DiarizationRatios (run last) reports, from this same run:
//   job_ratio  diarize_media (decode, diarization, consolidation, overlay, store) / bare process
//              call (goal <= 1.1)
//   job_rtf, bare_rtf  audio seconds per wall second of each
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_audio_files.hpp"
#include "core/diarization_turns.hpp"
#include "core/store.hpp"
#include "core/transcripts.hpp"
#include "speakers/diarize_run.hpp"
#include "speakers/sherpa_onnx_c.hpp"
#include "speakers/voiceprints.hpp"
#include "transcribe/audio_decode.hpp"

#ifdef QUORVANE_FIXTURE_DIR
namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::speakers;

// Two timed benchmarks run over one shared Setup, built on first use: the first feeds the decoded
// samples straight into the sherpa-onnx C calls, the second hands the same WAV, models and
// transcript to diarize_media. Both keep their mean seconds per iteration in globals, which the
// last benchmark divides into ratios. Registration order therefore matters: the ratios need both
// means to be stored first.
constexpr double kSeconds = 60;

fs::path fixture(const std::string& name) { return fs::path(QUORVANE_FIXTURE_DIR) / name; }

// The static makes the scratch folder once, so the WAV and the database end up side by side in it.
fs::path work_dir() {
  static const fs::path dir = bench::scratch_dir("speakers");
  return dir;
}


struct Setup {
  fs::path wav;
  std::shared_ptr<core::Store> store;
  std::string transcript_id;
  std::string segments;
  ModelPaths models{fixture("onnx/seg.onnx"), fixture("onnx/emb.onnx")};
};

// The lambda runs on the first call and later calls return the same object. Both benchmarks call
// this before their timing loop, so building the audio and the store is not measured.
Setup& setup() {
  static Setup s = [] {
    Setup made;
    const auto source = *transcribe::decode_audio_16k_mono(fixture("two_voices_16k.wav"));
    // Whole copies of the source are appended until there are at least 960,000 samples (60 s at 16
    // kHz), then the excess is cut. A 400,000-sample source is appended three times and trimmed
    // from 1,200,000. The source must hold at least one sample for the loop to end.
    std::vector<float> audio;
    while (audio.size() < static_cast<std::size_t>(kSeconds * 16000)) audio.insert(audio.end(), source.begin(), source.end());
    audio.resize(static_cast<std::size_t>(kSeconds * 16000));
    made.wav = work_dir() / "talk.wav";
    bench::write_wav_16k(made.wav, audio);
    auto store = core::open_store(work_dir() / "app.db", work_dir());
    made.store = std::move(*store);
    nlohmann::json segments = nlohmann::json::array();
    // Twenty segments of 2.9 s start 3 s apart, leaving 100 ms gaps: 0 to 2900 ms first, 57000 to
    // 59900 ms last, inside the 60 s of audio.
    for (int t = 0; t < static_cast<int>(kSeconds); t += 3) segments.push_back({{"startMs", t * 1000}, {"endMs", t * 1000 + 2900}, {"text", "x"}});
    made.segments = segments.dump();
    auto saved = core::save_transcript(*made.store, {.media_id = "m", .text = "x", .segments_json = made.segments});
    made.transcript_id = saved->id;
    return made;
  }();
  return s;
}

// Mean wall seconds per iteration, zero until the matching benchmark finishes. The library may
// call a benchmark several times while it settles the iteration count, and the last call's value
// stays.
double g_job_seconds = 0, g_bare_seconds = 0;

void BM_BareProcess(benchmark::State& state) {
  auto& s = setup();
  // The config below stores raw char pointers into these strings, so they must live until the last
  // create call.
  const std::string seg = s.models.segmentation.string(), emb = s.models.embedding.string();
  SherpaOnnxOfflineSpeakerDiarizationConfig c{};
  c.segmentation.pyannote.model = seg.c_str();
  c.segmentation.num_threads = static_cast<int>(inference_thread_count(2));
  c.segmentation.provider = "cpu";
  c.embedding.model = emb.c_str();
  c.embedding.num_threads = c.segmentation.num_threads;
  c.embedding.provider = "cpu";
  // With -1 the number of speakers is left open and the clustering threshold decides it.
  c.clustering.num_clusters = -1;
  c.clustering.threshold = 0.5f;
  c.min_duration_on = 0.3f;
  c.min_duration_off = 0.5f;
  double total = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    // The job decodes its file too: the bare side does the same decode.
    const auto samples = transcribe::decode_audio_16k_mono(s.wav);
    if (!samples) {
      state.SkipWithError(samples.error().c_str());
      return;
    }
    // Creating and destroying the diarizer inside the timed span charges model loading to each
    // iteration.
    const auto* sd = SherpaOnnxCreateOfflineSpeakerDiarization(&c);
    const auto* result = SherpaOnnxOfflineSpeakerDiarizationProcess(sd, samples->data(), static_cast<int32_t>(samples->size()));
    SherpaOnnxOfflineSpeakerDiarizationDestroyResult(result);
    SherpaOnnxDestroyOfflineSpeakerDiarization(sd);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  g_bare_seconds = total / static_cast<double>(state.iterations());
  state.counters["rtf"] = kSeconds / g_bare_seconds;
}
BENCHMARK(BM_BareProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_DiarizationJob(benchmark::State& state) {
  auto& s = setup();
  // The ids and segments match the transcript saved in setup(), and each iteration reuses them.
  const RunServices services{s.store, sherpa_speaker_engine(), {}};
  const DiarizeInput input{.media_path = s.wav,
                           .models = s.models,
                           .media_id = "m",
                           .transcript_id = s.transcript_id,
                           .segments_json = s.segments};
  double total = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto outcome = diarize_media(services, input);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!outcome) state.SkipWithError(outcome.error().c_str());
  }
  g_job_seconds = total / static_cast<double>(state.iterations());
  state.counters["rtf"] = kSeconds / g_job_seconds;
}
// Wall time is used because inference runs on several threads, whose work the main thread's CPU
// time would miss.
BENCHMARK(BM_DiarizationJob)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_DiarizationRatios(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_job_seconds);
  // A mean still at zero, as when a filter leaves out its benchmark, gives 0 instead of a division
  // by zero. With 6.6 s for the job and 6 s bare, job_ratio is 1.1, job_rtf about 9.1 and bare_rtf
  // 10.
  state.counters["job_ratio"] = g_bare_seconds > 0 ? g_job_seconds / g_bare_seconds : 0;
  state.counters["job_rtf"] = g_job_seconds > 0 ? kSeconds / g_job_seconds : 0;
  state.counters["bare_rtf"] = g_bare_seconds > 0 ? kSeconds / g_bare_seconds : 0;
  state.counters["threads"] = inference_thread_count(2);
}
BENCHMARK(BM_DiarizationRatios)->Iterations(1);

}  // namespace
#endif
