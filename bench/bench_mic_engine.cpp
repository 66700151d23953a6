// CPU time per second of recorded audio through the microphone engine with echo cancellation on,
// against the same capture with it off, interleaved in one run. The input is the synthetic source
// (a 48 kHz tone at real-time pace), so no sound server is needed and both sides see the same
// samples. Reports both figures and the ratio cancelling / plain as counters.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "capture/mic_engine.hpp"
#include "runtime/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRecord = 3s;

double process_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Seconds of audio in the file, as ffprobe reads them.
double recorded_seconds(const fs::path& file) {
  quorvane::SubprocessOptions run;
  run.program = "ffprobe";
  run.args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()};
  auto done = quorvane::run(std::move(run));
  if (!done || !done->success()) std::abort();
  return std::atof(done->stdout_text.c_str());
}

double engine_cpu(const fs::path& out, bool echo_cancellation) {
  const double before = process_cpu();
  quorvane::capture::MicEngine engine({.echo_cancellation = echo_cancellation});
  if (!engine.start(out)) std::abort();
  std::this_thread::sleep_for(kRecord);
  if (!engine.stop()) std::abort();
  return process_cpu() - before;
}

void BM_MicEngineCpuPerAudioSecond(benchmark::State& state) {
  ::setenv("QUORVANE_CAPTURE_SOURCE", "synthetic", 1);
  std::string pattern = (fs::temp_directory_path() / "quorvane-bench-mic-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path dir = pattern;
  double aec = 0, aec_length = 0, plain = 0, plain_length = 0;
  for (auto _ : state) {
    plain += engine_cpu(dir / "plain.caf", false);
    plain_length += recorded_seconds(dir / "plain.caf");
    aec += engine_cpu(dir / "aec.caf", true);
    aec_length += recorded_seconds(dir / "aec.caf");
  }
  fs::remove_all(dir);
  const double aec_per_s = aec / aec_length, plain_per_s = plain / plain_length;
  state.counters["aec_cpu_per_audio_s"] = aec_per_s;
  state.counters["plain_cpu_per_audio_s"] = plain_per_s;
  state.counters["ratio"] = plain_per_s > 0 ? aec_per_s / plain_per_s : 0;
}
BENCHMARK(BM_MicEngineCpuPerAudioSecond)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
