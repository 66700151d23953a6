// From stop to library item for a 60 s screen recording (synthetic source: the real recorder
// processes on generated pictures and tone, paused once so there are two segments to join),
// split into its steps and measured against ffmpeg alone doing the same concat and encode on
// copies of the same segments, in the same run:
//   stop_s      stopping the recorders until the segments are closed
//   finalise_s  the join and the compression
//   import_s    the import of the finished file into the library
//   ffmpeg_s    one ffmpeg run: the concat demuxer straight into the same encoder settings
//   ratio       (finalise_s + import_s) / ffmpeg_s
// And what one capture_status costs its caller (the page and agents poll it), with the real
// permission answers: the sound server's sources come from the app's own watch of the server
// (run it inside a sound server, e.g. tests/support/with-pulse, or the microphone is answered
// as missing):
//   first_ms    the first status, which waits for the watch's first answer
//   p50_us, p95_us, max_us  of the calls after it
// Runs in a temporary HOME, removed afterwards.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench_load_average.hpp"
#include "core/store.hpp"
#include "finish/audio_mix.hpp"
#include "finish/compression.hpp"
#include "finish/finalize.hpp"
#include "finish/finished_import.hpp"
#include "finish/finish_services.hpp"
#include "finish/working_folder.hpp"
#include "library/media_import.hpp"
#include "recording/recording_session.hpp"
#include "recording/start_request.hpp"
#include "runtime/clock.hpp"
#include "runtime/processors.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/headless_shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

struct Home {
  fs::path dir;
  Home() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-bench-recording-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    fs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "home" / ".local" / "share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "home" / ".config").c_str(), 1);
    ::setenv("QUORVANE_CAPTURE_SOURCE", "synthetic", 1);
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

void BM_StopToItem(benchmark::State& state) {
  Home home;
  // The session lives as long as the shell's listeners hold it: the clock and the runtime it
  // uses are made first, so they are gone last.
  RealClock clock;
  TaskRuntime runtime(clock);
  shell::HeadlessShell app;
  fs::create_directories(home.dir / "library");
  auto opened = core::open_store(home.dir / "app.db", home.dir / "library");
  if (!opened) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  std::shared_ptr<core::Store> store = std::move(*opened);
  auto finishing = std::make_shared<finish::FinishesInFlight>();
  recording::SessionOptions options;
  options.permissions = [] { return commands::PermissionsStatus{.screen = true, .mic = true, .camera = true}; };
  auto session = std::make_shared<recording::RecordingSession>(app, runtime, clock, store, finishing, options);
  session->attach();

  recording::StartArgs args;
  args.mode = "display";
  args.mic = false;
  args.systemAudio = false;
  auto request = recording::check_start_args(args);
  if (!request) {
    state.SkipWithError(request.error().c_str());
    return;
  }

  for (auto _ : state) {
    if (auto started = session->start(*request); !started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(30));
    if (auto paused = session->pause(); !paused) state.SkipWithError(paused.error().c_str());
    if (auto resumed = session->resume(); !resumed) state.SkipWithError(resumed.error().c_str());
    std::this_thread::sleep_for(std::chrono::seconds(30));

    auto start = Steady::now();
    auto job = session->stop_recording();
    const double stop_s = seconds_since(start);
    if (!job) {
      state.SkipWithError(job.error().c_str());
      break;
    }

    // The baseline's copies, made before finalisation may remove the segments.
    const fs::path copies = home.dir / "copies";
    fs::create_directories(copies);
    std::vector<fs::path> copied;
    for (const auto& segment : job->recording.segments) {
      copied.push_back(copies / segment.filename());
      fs::copy_file(segment, copied.back());
    }

    auto working = finish::captures_pending_dir();
    if (!working) {
      state.SkipWithError(working.error().c_str());
      break;
    }
    finish::ParallelSlot parallel;
    start = Steady::now();
    auto outcome = finish::finalize_recording(*working, job->recording, parallel, {app, clock, {}}, job->stem);
    const double finalise_s = seconds_since(start);
    const auto* ready = std::get_if<finish::FinalizeReady>(&outcome);
    if (!ready) {
      state.SkipWithError("finalisation did not produce a file");
      break;
    }
    library::ImportDetails details;
    details.title = finish::recording_title_from_path(ready->final_path);
    start = Steady::now();
    auto item = library::import_media_file(*store, ready->final_path, ready->source, details);
    const double import_s = seconds_since(start);
    if (!item) {
      state.SkipWithError(item.error().text().c_str());
      break;
    }
    --finishing->count;

    const fs::path list = copies / "list.txt";
    if (std::FILE* out = std::fopen(list.c_str(), "w")) {
      std::fputs(finish::concat_list_text(copied).c_str(), out);
      std::fclose(out);
    }
    const fs::path encoded = copies / "encoded.mp4";
    auto ffmpeg_args = finish::compression_args(list, encoded, std::nullopt, finish::compression_thread_count());
    ffmpeg_args.erase(ffmpeg_args.begin(), ffmpeg_args.begin() + 2);  // "-nostdin", "-y" stay below
    ffmpeg_args.insert(ffmpeg_args.begin(), {"-nostdin", "-y", "-f", "concat", "-safe", "0"});
    // The progress output only feeds the app's events; the baseline drops it.
    for (auto it = ffmpeg_args.begin(); it != ffmpeg_args.end(); ++it) {
      if (*it == "-progress") {
        ffmpeg_args.erase(it, it + 2);
        break;
      }
    }
    start = Steady::now();
    const bool ran = finish::ffmpeg_ok(ffmpeg_args);
    const double ffmpeg_s = seconds_since(start);
    if (!ran) {
      state.SkipWithError("the baseline ffmpeg run failed");
      break;
    }
    fs::remove_all(copies);

    state.counters["segments"] = static_cast<double>(job->recording.segments.size());
    state.counters["stop_s"] = stop_s;
    state.counters["finalise_s"] = finalise_s;
    state.counters["import_s"] = import_s;
    state.counters["ffmpeg_s"] = ffmpeg_s;
    state.counters["ratio"] = (finalise_s + import_s) / ffmpeg_s;
    state.counters["cores"] = usable_processors();
    bench::report_load(state);
  }
  session->shutdown();
  runtime.shutdown();
}

BENCHMARK(BM_StopToItem)->Iterations(1)->Unit(benchmark::kSecond);

void BM_CaptureStatus(benchmark::State& state) {
  Home home;
  RealClock clock;
  TaskRuntime runtime(clock);
  shell::HeadlessShell app;
  fs::create_directories(home.dir / "library");
  auto opened = core::open_store(home.dir / "app.db", home.dir / "library");
  if (!opened) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  std::shared_ptr<core::Store> store = std::move(*opened);
  auto finishing = std::make_shared<finish::FinishesInFlight>();
  auto session = std::make_shared<recording::RecordingSession>(app, runtime, clock, store, finishing,
                                                               recording::SessionOptions{});
  session->attach();
  auto start = Steady::now();
  const bool mic = session->status().value("micPermitted", false);
  const double first_ms = seconds_since(start) * 1000;
  std::vector<double> us;
  for (auto _ : state) {
    start = Steady::now();
    benchmark::DoNotOptimize(session->status());
    us.push_back(seconds_since(start) * 1e6);
  }
  std::ranges::sort(us);
  const auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * double(us.size())))]; };
  state.counters["first_ms"] = first_ms;
  state.counters["p50_us"] = at(0.50);
  state.counters["p95_us"] = at(0.95);
  state.counters["max_us"] = us.back();
  state.counters["mic"] = mic ? 1 : 0;
  state.counters["cores"] = usable_processors();
  bench::report_load(state);
  session->shutdown();
  runtime.shutdown();
}

BENCHMARK(BM_CaptureStatus)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
