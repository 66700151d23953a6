// CPU time per recorded second of the Wayland screen recorder (the portal's PipeWire stream read
// in this process and encoded by its ffmpeg child) against a bare GStreamer pipeline that reads
// the same stream (`pipewiresrc ! videorate ! x264enc`, same preset, keyframe interval, size and
// rate) into a fragmented MP4, in the same run, interleaved. A moving test pattern fills the
// screen, so every frame is new on both sides.
//
// Runs inside a private headless desktop: without $WAYLAND_DISPLAY it starts itself again under
// tests/support/with-wayland. Reports the ratio recorder / bare as a counter (goal: at most 1.1).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_types.hpp"
#include "capture/portal_screencast.hpp"
#include "capture/recorder.hpp"
#include "runtime/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRecord = 5s;

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}
double all_cpu() { return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN); }

struct Workspace {
  fs::path dir;
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-bench-wayland-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

quorvane::Child spawn_or_die(std::string program, std::vector<std::string> args) {
  quorvane::SubprocessOptions run;
  run.program = std::move(program);
  run.args = std::move(args);
  run.stdout_opts.capture = false;
  run.stderr_opts.capture = false;
  auto child = quorvane::spawn(std::move(run));
  if (!child) std::abort();
  return std::move(*child);
}

// The moving pattern over the whole output, for the whole run (its CPU is not counted: it is
// reaped after the last measurement).
struct PatternWindow {
  quorvane::Child child = spawn_or_die(
      "gst-launch-1.0", {"-q", "videotestsrc", "pattern=smpte", "horizontal-speed=4", "!",
                         "video/x-raw,width=1280,height=720,framerate=24/1", "!", "waylandsink"});
  PatternWindow() { std::this_thread::sleep_for(2s); }
};

double recorded_seconds(const fs::path& file) {
  quorvane::SubprocessOptions run;
  run.program = "ffprobe";
  run.args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()};
  auto done = quorvane::run(std::move(run));
  if (!done || !done->success()) std::abort();
  return std::atof(done->stdout_text.c_str());
}

// The bare pipeline on a stream of its own portal session (this process holds the session; the
// stream is read through the default PipeWire connection, as an unconfined client may).
double bare_cpu(const fs::path& out) {
  auto cast = quorvane::capture::PortalScreenCast::start({});
  if (!cast) std::abort();
  const double before = all_cpu();
  auto child = spawn_or_die(
      "gst-launch-1.0",
      {"-q", "-e", "pipewiresrc", "path=" + std::to_string((*cast)->stream().node_id), "do-timestamp=true",
       "keepalive-time=100", "!", "videorate", "!", "videoconvert", "!", "video/x-raw,format=I420,framerate=24/1", "!",
       "x264enc", "speed-preset=ultrafast", "key-int-max=48", "pass=qual", "quantizer=23", "!", "mp4mux",
       "fragment-duration=2000", "!", "filesink", "location=" + out.string()});
  std::this_thread::sleep_for(kRecord);
  child.signal_group(SIGINT);
  (void)child.wait();
  return all_cpu() - before;
}

double recorder_cpu(const fs::path& out) {
  const double before = all_cpu();
  auto recorder =
      quorvane::capture::start_screen_recording({out, quorvane::capture::DisplayTarget{}, false, false, std::nullopt});
  if (!recorder) std::abort();
  std::this_thread::sleep_for(kRecord);
  quorvane::capture::finalize_recorder(*recorder);
  return all_cpu() - before;
}

void BM_WaylandRecorderCpuPerSecond(benchmark::State& state) {
  static PatternWindow pattern;
  Workspace workspace;
  quorvane::capture::set_capture_long_edge(1280);
  double ours = 0, ours_length = 0, bare = 0, bare_length = 0;
  for (auto _ : state) {
    bare += bare_cpu(workspace.dir / "bare.mp4");
    bare_length += recorded_seconds(workspace.dir / "bare.mp4");
    ours += recorder_cpu(workspace.dir / "ours.mp4");
    ours_length += recorded_seconds(workspace.dir / "ours.mp4");
  }
  const double ours_per_s = ours / ours_length, bare_per_s = bare / bare_length;
  state.counters["recorder_cpu_per_s"] = ours_per_s;
  state.counters["bare_cpu_per_s"] = bare_per_s;
  state.counters["ratio"] = bare_per_s > 0 ? ours_per_s / bare_per_s : 0;
}
BENCHMARK(BM_WaylandRecorderCpuPerSecond)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("WAYLAND_DISPLAY")) {
    // Again, inside a private headless desktop.
    ::setenv("QUORVANE_SCREENCOPY_SHIM", QUORVANE_SCREENCOPY_SHIM, 0);
    std::vector<char*> args;
    std::string runner = QUORVANE_WITH_WAYLAND;
    args.push_back(runner.data());
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(runner.c_str(), args.data());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
