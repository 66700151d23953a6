// CPU time per recorded second of a 1920x1080 display at 24 fps: through the screen recorder
// (its ffmpeg child, the watcher that reads its progress and messages, and this process's
// share) against a bare ffmpeg started with the recorder's own command line (the output path
// aside), stopped the same way (SIGINT), in the same run, interleaved. The display is $DISPLAY,
// or a private Xvfb started for the run. Reports the ratio recorder / bare as a counter (goal: at
// most 1.05), where the time goes ("recorder_cpu_per_s", "bare_cpu_per_s", "ffmpeg_share": the
// part of the recorder's CPU spent in its ffmpeg child) and the load average ("load_avg").
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <csignal>
#include <string_view>
#include <vector>
#include <string>
#include <thread>

#include "capture/capture_types.hpp"
#include "capture/recorder.hpp"
#include "capture/x11_sources.hpp"
#include "runtime/subprocess.hpp"
#include "bench_load_average.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::capture::DisplayTarget;

constexpr auto kRecord = 5s;

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}
double all_cpu() { return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN); }

// A private X server when none is given.
struct XServer {
  std::optional<quorvane::Child> child;
  XServer() {
    if (std::getenv("DISPLAY")) return;
    const std::string name = ":" + std::to_string(90 + ::getpid() % 100);
    quorvane::SubprocessOptions run;
    run.program = "Xvfb";
    run.args = {name, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    run.stdout_opts.capture = false;
    run.stderr_opts.capture = false;
    auto started = quorvane::spawn(std::move(run));
    if (!started) std::abort();
    child.emplace(std::move(*started));
    ::setenv("DISPLAY", name.c_str(), 1);
    for (int i = 0; i < 100 && !quorvane::capture::list_x11_displays(); ++i) std::this_thread::sleep_for(50ms);
  }
};

struct Workspace {
  fs::path dir;
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-bench-capture-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Seconds of picture in the file, as ffprobe reads them.
double recorded_seconds(const fs::path& file) {
  quorvane::SubprocessOptions run;
  run.program = "ffprobe";
  run.args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()};
  auto done = quorvane::run(std::move(run));
  if (!done || !done->success()) std::abort();
  return std::atof(done->stdout_text.c_str());
}

// The recorder's command line run bare, writing `out` instead, stopped after kRecord as the
// recorder is.
double bare_cpu(std::vector<std::string> args, const fs::path& ours, const fs::path& out) {
  // A grabbed screen's stamps are moved to the start's wall clock: this start's, not the recorder's.
  const std::regex origin(R"(PTS-[0-9.]+/TB)");
  const double now_s =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string shifted = "PTS-" + std::to_string(now_s) + "/TB";
  for (auto& arg : args) {
    if (arg == ours.string()) arg = out.string();
    arg = std::regex_replace(arg, origin, shifted);
  }
  const double before = all_cpu();
  quorvane::SubprocessOptions run;
  run.program = quorvane::capture::capture_ffmpeg();
  run.args = std::move(args);
  run.parent_death_signal = SIGINT;
  run.stdout_opts.capture = false;
  run.stdout_opts.on_line = [](std::string_view) {};
  run.stderr_opts.capture = false;
  run.stderr_opts.on_line = [](std::string_view) {};
  auto child = quorvane::spawn(std::move(run));
  if (!child) std::abort();
  std::this_thread::sleep_for(kRecord);
  child->signal_group(SIGINT);
  if (!child->wait()) std::abort();
  return all_cpu() - before;
}

struct RecorderRun {
  double cpu = 0, child_cpu = 0;
  std::vector<std::string> args;
};

RecorderRun recorder_cpu(const fs::path& out) {
  const double before = all_cpu();
  const double children_before = cpu_seconds(RUSAGE_CHILDREN);
  auto recorder = quorvane::capture::start_screen_recording({out, DisplayTarget{}, false, false, std::nullopt});
  if (!recorder || !recorder->capture) std::abort();
  RecorderRun result;
  result.args = recorder->capture->args();
  std::this_thread::sleep_for(kRecord);
  quorvane::capture::finalize_recorder(*recorder);
  result.cpu = all_cpu() - before;
  result.child_cpu = cpu_seconds(RUSAGE_CHILDREN) - children_before;
  return result;
}

void BM_ScreenRecorderCpuPerSecond(benchmark::State& state) {
  static XServer server;
  Workspace workspace;
  quorvane::capture::set_capture_long_edge(1920);
  // CPU seconds and recorded seconds of each side; the recorder records a little longer than
  // asked (it returns once ffmpeg reports progress), so each side is divided by its own length.
  double ours = 0, ours_child = 0, ours_length = 0, bare = 0, bare_length = 0;
  const fs::path ours_file = workspace.dir / "ours.mp4";
  for (auto _ : state) {
    const auto recorded = recorder_cpu(ours_file);
    ours += recorded.cpu;
    ours_child += recorded.child_cpu;
    ours_length += recorded_seconds(ours_file);
    bare += bare_cpu(recorded.args, ours_file, workspace.dir / "bare.mp4");
    bare_length += recorded_seconds(workspace.dir / "bare.mp4");
  }
  const double ours_per_s = ours / ours_length, bare_per_s = bare / bare_length;
  state.counters["recorder_cpu_per_s"] = ours_per_s;
  state.counters["bare_cpu_per_s"] = bare_per_s;
  state.counters["ratio"] = bare_per_s > 0 ? ours_per_s / bare_per_s : 0;
  state.counters["ffmpeg_share"] = ours > 0 ? ours_child / ours : 0;
  quorvane::bench::report_load(state);
}
BENCHMARK(BM_ScreenRecorderCpuPerSecond)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
