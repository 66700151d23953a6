// CPU time per recorded second of a 1920x1080 display at 24 fps: through the screen recorder
// (its ffmpeg child, the watcher that reads its progress, and this process's share) against a
// bare `ffmpeg -f x11grab` with the same encoder settings writing the same kind of file, in the
// same run, interleaved. The display is $DISPLAY, or a private Xvfb started for the run.
// Reports the ratio recorder / bare as a counter (goal: at most 1.05).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "capture/capture_types.hpp"
#include "capture/recorder.hpp"
#include "capture/x11_sources.hpp"
#include "runtime/subprocess.hpp"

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

double bare_cpu(const fs::path& out) {
  const double before = all_cpu();
  quorvane::SubprocessOptions run;
  run.program = "ffmpeg";
  run.args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "x11grab", "-framerate", "24",
              "-draw_mouse", "1", "-video_size", "1920x1080", "-i", std::string(std::getenv("DISPLAY")) + "+0,0",
              "-t", std::to_string(std::chrono::seconds(kRecord).count()), "-vf", "scale=1920:1080,format=yuv420p",
              "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-r", "24", "-g", "24",
              "-force_key_frames", "expr:gte(t,n_forced*1)", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
              "-frag_duration", "500000", "-flush_packets", "1", "-max_interleave_delta", "200000", "-f", "mp4",
              out.string()};
  auto done = quorvane::run(std::move(run));
  if (!done || !done->success()) std::abort();
  return all_cpu() - before;
}

double recorder_cpu(const fs::path& out) {
  const double before = all_cpu();
  auto recorder = quorvane::capture::start_screen_recording({out, DisplayTarget{}, false, false, std::nullopt});
  if (!recorder) std::abort();
  std::this_thread::sleep_for(kRecord);
  quorvane::capture::finalize_recorder(*recorder);
  return all_cpu() - before;
}

void BM_ScreenRecorderCpuPerSecond(benchmark::State& state) {
  static XServer server;
  Workspace workspace;
  quorvane::capture::set_capture_long_edge(1920);
  // CPU seconds and recorded seconds of each side; the recorder records a little longer than
  // asked (it returns once ffmpeg reports progress), so each side is divided by its own length.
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
BENCHMARK(BM_ScreenRecorderCpuPerSecond)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
