// Speech detection on a machine whose cores are all busy: the Silero VAD's time against the audio
// length and its thread count, with one busy loop per core running for the whole benchmark.
// The network steps one 32 ms window at a time, so extra threads only meet at a barrier per
// window; with the cores taken, spinning workers wait on each other. One thread is the setting
// the application uses; BM_VadChosenSetting (run last) reports, from this same run:
//   t{N}_over_t1_{S}s   time with N threads / time with one thread on S seconds of speech
//   (a run still going at the cap is stopped at its next block and counted as it ended, so such
//   a ratio is a lower bound)
//   silent_30min_s      a whole transcription with VAD of 30 minutes that are mostly silence
//   whisper_t{N}_s      the decoder on 30 s of speech with N threads (its setting is
//                       inference_thread_count(); the figures show how it fares on busy cores)
#include <benchmark/benchmark.h>
#include <whisper.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench_audio_files.hpp"
#include "core/store.hpp"
#include "runtime/clock.hpp"
#include "transcribe/audio_decode.hpp"
#include "transcribe/decoding.hpp"
#include "transcribe/pipeline.hpp"
#include "transcribe/speech_regions.hpp"
#include "transcribe/whisper_cache.hpp"

#ifdef QUORVANE_FIXTURE_DIR
namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::transcribe;
using Steady = std::chrono::steady_clock;

constexpr auto kCap = std::chrono::seconds(30);

fs::path fixture(const std::string& name) { return fs::path(QUORVANE_FIXTURE_DIR) / name; }

// One spinning thread per core for as long as the benchmark process runs.
class BusyCores {
 public:
  BusyCores() {
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      loops_.emplace_back([](std::stop_token stop) {
        volatile std::uint64_t spin = 0;
        while (!stop.stop_requested()) spin = spin + 1;
      });
    }
  }

 private:
  std::vector<std::jthread> loops_;
};

void keep_cores_busy() { static BusyCores busy; }

std::vector<float> speech(double seconds) {
  static const std::vector<float> source = *decode_audio_16k_mono(fixture("speech_16k.wav"));
  std::vector<float> out;
  const auto wanted = static_cast<std::size_t>(seconds * kSampleRate);
  while (out.size() < wanted) out.insert(out.end(), source.begin(), source.end());
  out.resize(wanted);
  return out;
}

std::map<std::string, double> figures;

// Calls `body` with a token that is stopped once the cap has passed; the seconds it took.
template <class Body>
double capped_seconds(Body body) {
  std::stop_source cap;
  std::jthread watchdog([&cap](std::stop_token done) {
    const auto until = Steady::now() + kCap;
    while (!done.stop_requested() && Steady::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cap.request_stop();
  });
  const auto start = Steady::now();
  body(cap.get_token());
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  watchdog.request_stop();
  return seconds;
}

void BM_Vad(benchmark::State& state) {
  keep_cores_busy();
  const int threads = static_cast<int>(state.range(0));
  const auto length = state.range(1);
  const auto samples = speech(static_cast<double>(length));
  for (auto _ : state) {
    bool capped = false;
    const double seconds = capped_seconds([&](std::stop_token stop) {
      auto regions = detect_speech_regions(samples, fixture("ggml-silero-v5.bin"), {.threads = threads, .cancel = stop});
      capped = !regions;
    });
    figures["vad_t" + std::to_string(threads) + "_" + std::to_string(length)] = seconds;
    state.counters["seconds"] = seconds;
    state.SetLabel(capped ? "stopped at the cap" : "");
  }
}

// 30 minutes: silence with a stretch of speech at 10 and at 20 minutes, transcribed with VAD.
void BM_SilentHalfHour(benchmark::State& state) {
  keep_cores_busy();
  const fs::path dir = bench::scratch_dir("vad");
  std::vector<float> samples(30 * 60 * kSampleRate, 0.0F);
  const auto talk = speech(20);
  for (int minute : {10, 20}) {
    std::copy(talk.begin(), talk.end(), samples.begin() + static_cast<std::ptrdiff_t>(minute) * 60 * kSampleRate);
  }
  const fs::path file = dir / "half-hour.wav";
  bench::write_wav_16k(file, samples);
  std::shared_ptr<core::Store> store(std::move(*core::open_store(dir / "app.db", dir / "media")));
  ModelLibrary models(store, [dir]() -> Result<fs::path> { return dir; });
  RealClock clock;
  WhisperContextCache cache(clock);
  PipelineRequest request;
  request.item_path = file;
  request.log_name = "bench";
  request.default_model_file = fixture("ggml-random-tiny.bin");
  request.default_model_id = "large-v3-turbo";
  request.default_model_label = "large-v3-turbo";
  request.language = "en";
  request.vad_model = fixture("ggml-silero-v5.bin");
  for (auto _ : state) {
    const auto start = Steady::now();
    auto result = run_whisper_pipeline(request, {models, cache, clock, {}, {}});
    figures["silent_30min"] = std::chrono::duration<double>(Steady::now() - start).count();
    if (!result) {
      state.SkipWithError(result.error().c_str());
      continue;
    }
    state.counters["vad_s"] = result->vad_seconds;
    state.counters["decode_s"] = result->decode_seconds;
    state.counters["inference_s"] = result->inference_seconds;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

bool stop_requested(void* data) { return static_cast<std::stop_token*>(data)->stop_requested(); }

void BM_WhisperThreads(benchmark::State& state) {
  keep_cores_busy();
  silence_whisper_logs();
  const int threads = static_cast<int>(state.range(0));
  static WhisperContext context = load_whisper_model(fixture("ggml-random-tiny.bin"));
  const auto samples = speech(30);
  for (auto _ : state) {
    const double seconds = capped_seconds([&](std::stop_token stop) {
      whisper_state* st = whisper_init_state(context.get());
      whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
      params.greedy.best_of = 2;
      params.n_threads = threads;
      params.no_context = true;
      params.print_progress = false;
      params.print_realtime = false;
      params.print_timestamps = false;
      params.language = "en";
      params.abort_callback = stop_requested;
      params.abort_callback_user_data = &stop;
      benchmark::DoNotOptimize(whisper_full_with_state(context.get(), st, params, samples.data(),
                                                       static_cast<int>(samples.size())));
      whisper_free_state(st);
    });
    figures["whisper_t" + std::to_string(threads)] = seconds;
    state.counters["seconds"] = seconds;
  }
}

void BM_VadChosenSetting(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(figures.size());
  std::fprintf(stderr, "\nVAD seconds with every core busy (cap %llds):\n  audio  ",
               static_cast<long long>(kCap.count()));
  for (int threads : {1, 2, 4}) std::fprintf(stderr, "%10d thr", threads);
  std::fprintf(stderr, "\n");
  for (int length : {15, 60, 120}) {
    std::fprintf(stderr, "  %4ds  ", length);
    const double one = figures["vad_t1_" + std::to_string(length)];
    for (int threads : {1, 2, 4}) {
      const std::string key = "vad_t" + std::to_string(threads) + "_" + std::to_string(length);
      if (!figures.contains(key)) {
        std::fprintf(stderr, "%14s", "-");
        continue;
      }
      std::fprintf(stderr, "%14.2f", figures[key]);
      if (threads > 1 && one > 0) {
        state.counters["t" + std::to_string(threads) + "_over_t1_" + std::to_string(length) + "s"] = figures[key] / one;
      }
    }
    std::fprintf(stderr, "\n");
  }
  std::fprintf(stderr, "  chosen: 1 thread (the application's setting)\n");
  state.counters["chosen_threads"] = VadOptions{}.threads;
  state.counters["silent_30min_s"] = figures["silent_30min"];
  for (int threads : {1, 2, 4, 8}) {
    const std::string key = "whisper_t" + std::to_string(threads);
    if (figures.contains(key)) state.counters[key + "_s"] = figures[key];
  }
  state.counters["whisper_setting"] = inference_thread_count();
}

BENCHMARK(BM_Vad)
    ->ArgsProduct({{1, 2, 4}, {15, 60, 120}})
    ->ArgNames({"threads", "seconds"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SilentHalfHour)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhisperThreads)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->ArgName("threads")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VadChosenSetting)->Iterations(1);

}  // namespace
#endif
