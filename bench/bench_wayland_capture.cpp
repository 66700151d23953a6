// CPU time per recorded second of the Wayland screen recorder (the portal's PipeWire stream read
// in this process and encoded by its ffmpeg child) against a bare GStreamer pipeline that reads
// the same stream (`pipewiresrc ! videorate ! videoconvert ! x264enc`, with the recorder's encoder
// settings: preset, tuning, quality, key-frame interval, size and rate) into a fragmented MP4, in
// the same run, in interleaved rounds whose order alternates. A moving test pattern fills the
// screen, so every frame is new on both sides.
//
// Both sides run on the same cores (this process is pinned before it starts any thread, and its
// children inherit it: QUORVANE_BENCH_CPUS="2,3,4,5", else the last four this process may use),
// and the bare pipeline runs in a session of its own, as the recorder's side has this one, so the
// scheduler's autogroups treat both alike. QUORVANE_BENCH_ROUNDS sets the rounds (5).
//
// Reports the median of the rounds' ratios recorder / bare as `ratio` (goal: at most 1.1), each
// side's median, the load average, whether both encoders ran with the same options (read back
// from the files), and prints where each side's time went, per thread name.
//
// Runs inside a private headless desktop: without $WAYLAND_DISPLAY it starts itself again under
// tests/support/with-wayland.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_load_average.hpp"
#include "capture/capture_types.hpp"
#include "capture/portal_screencast.hpp"
#include "capture/recorder.hpp"
#include "runtime/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRecord = 5s;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_wayland_capture: %s\n", why.c_str());
  std::abort();
}

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}
double all_cpu() { return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN); }

// CPU seconds of each thread of a process, by thread id, with the thread's name.
struct ThreadCpu {
  std::string name;
  double seconds = 0;
};
std::map<long, ThreadCpu> thread_cpu(pid_t pid) {
  std::map<long, ThreadCpu> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code error;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
    // After the name: state is field 3, utime and stime fields 14 and 15.
    if (fields.size() < 13) continue;
    std::string name = stat.substr(open + 1, close - open - 1);
    // Numbered threads of one kind (x264's, GStreamer's elements) are one kind.
    std::erase_if(name, [](char c) { return c >= '0' && c <= '9'; });
    const long tid = std::atol(task.path().filename().c_str());
    // Threads take their creator's name: the main thread is told apart from the ones it started.
    if (tid == pid) name += " (main)";
    out[tid] = {name, (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / tick};
  }
  return out;
}

// Where one side's time went: CPU seconds by "process: thread name", summed over the rounds.
using Breakdown = std::map<std::string, double>;
void add_threads(Breakdown& into, const std::string& process, const std::map<long, ThreadCpu>& now,
                 const std::map<long, ThreadCpu>& before = {}) {
  for (const auto& [tid, thread] : now) {
    const auto earlier = before.find(tid);
    const double spent = thread.seconds - (earlier != before.end() ? earlier->second.seconds : 0.0);
    if (spent > 0) into[process + ": " + thread.name] += spent;
  }
}

struct Workspace {
  fs::path dir;
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-bench-wayland-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("no temporary folder");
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
  const std::string name = run.program;
  auto child = quorvane::spawn(std::move(run));
  if (!child) die("cannot start " + name + ": " + child.error());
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
  if (!done || !done->success()) die("no recording to measure in " + file.string());
  return std::atof(done->stdout_text.c_str());
}

// The options the H.264 encoder wrote into the stream ("cabac=0 ref=1 ..."), or empty.
std::string encoder_options(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(4 << 20, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  const auto at = head.find("options: ");
  if (at == std::string::npos) return {};
  const auto end = head.find('\0', at);
  return head.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
}

// The only child of `parent` (what `setsid --wait` started), waited for.
pid_t only_child(pid_t parent) {
  const auto path = fs::path("/proc") / std::to_string(parent) / "task" / std::to_string(parent) / "children";
  for (int i = 0; i < 3000; ++i) {
    std::ifstream in(path);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(10ms);
  }
  die("setsid started nothing");
}

struct Measured {
  double cpu = 0;      // CPU seconds of the whole side
  double seconds = 0;  // recorded seconds
};

// A run's length, and whether its file is measured (a warm-up's may be cut before it has one).
struct Length {
  std::chrono::seconds record = kRecord;
  bool measured = true;
};

// The bare pipeline on a stream of its own portal session (this process holds the session; the
// stream is read through the default PipeWire connection, as an unconfined client may), in a
// session of its own.
Measured bare_run(const fs::path& out, Breakdown& breakdown, Length length = {}) {
  auto cast = quorvane::capture::PortalScreenCast::start({});
  if (!cast) die("no screen cast: " + cast.error());
  const double before = all_cpu();
  auto child = spawn_or_die(
      "setsid",
      {"--wait", "gst-launch-1.0", "-q", "-e", "pipewiresrc", "path=" + std::to_string((*cast)->stream().node_id),
       "do-timestamp=true", "keepalive-time=100", "!", "videorate", "!", "videoconvert", "!",
       "video/x-raw,format=I420,framerate=24/1", "!", "x264enc", "speed-preset=ultrafast", "tune=zerolatency",
       "key-int-max=24", "pass=qual", "quantizer=23",
       // Without it the encoder holds the quality to a rate limit the recorder's does not have.
       "vbv-buf-capacity=0", "!", "mp4mux", "fragment-duration=500", "!", "filesink",
       "location=" + out.string()});
  const pid_t pipeline = only_child(child.pid());
  std::this_thread::sleep_for(length.record);
  add_threads(breakdown, "bare", thread_cpu(pipeline));
  ::kill(pipeline, SIGINT);
  (void)child.wait();
  const double cpu = all_cpu() - before;
  return {cpu, length.measured ? recorded_seconds(out) : 0.0};
}

Measured recorder_run(const fs::path& out, Breakdown& breakdown, Length length = {}) {
  const auto threads_before = thread_cpu(::getpid());
  const double before = all_cpu();
  auto recorder =
      quorvane::capture::start_screen_recording({out, quorvane::capture::DisplayTarget{}, false, false, std::nullopt});
  if (!recorder) die("the recorder did not start: " + recorder.error());
  std::this_thread::sleep_for(length.record);
  add_threads(breakdown, "recorder", thread_cpu(::getpid()), threads_before);
  if (recorder->capture) add_threads(breakdown, "ffmpeg", thread_cpu(recorder->capture->pid()));
  quorvane::capture::finalize_recorder(*recorder);
  const double cpu = all_cpu() - before;
  return {cpu, length.measured ? recorded_seconds(out) : 0.0};
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void print_breakdown(const char* side, const Breakdown& breakdown, double cpu, double seconds) {
  std::fprintf(stderr, "%s: %.3f CPU-s per recorded second\n", side, cpu / seconds);
  double named = 0;
  for (const auto& [thread, spent] : breakdown) {
    std::fprintf(stderr, "  %-40s %.3f\n", thread.c_str(), spent / seconds);
    named += spent;
  }
  std::fprintf(stderr, "  %-40s %.3f\n", "(start, stop, reaped threads)", (cpu - named) / seconds);
}

void BM_WaylandRecorderCpuPerSecond(benchmark::State& state) {
  static PatternWindow pattern;
  Workspace workspace;
  quorvane::capture::set_capture_long_edge(1280);
  {
    // Once each, not counted: the first start of each side builds caches (GStreamer's plugin
    // registry in this run's fresh home, the encoder's libraries in the page cache).
    Breakdown ignored;
    (void)bare_run(workspace.dir / "bare.mp4", ignored, {2s, false});
    (void)recorder_run(workspace.dir / "ours.mp4", ignored, {2s, false});
  }
  std::vector<double> ours, bare, ratios, loads;
  Breakdown ours_threads, bare_threads;
  Measured ours_total, bare_total;
  std::string ours_options, bare_options;
  bool bare_first = true;
  for (auto _ : state) {
    Measured a, b;
    auto run_bare = [&] { b = bare_run(workspace.dir / "bare.mp4", bare_threads); };
    auto run_ours = [&] { a = recorder_run(workspace.dir / "ours.mp4", ours_threads); };
    if (bare_first) {
      run_bare();
      run_ours();
    } else {
      run_ours();
      run_bare();
    }
    bare_first = !bare_first;
    ours.push_back(a.cpu / a.seconds);
    bare.push_back(b.cpu / b.seconds);
    ratios.push_back(ours.back() / bare.back());
    loads.push_back(quorvane::bench::load_average());
    ours_total.cpu += a.cpu;
    ours_total.seconds += a.seconds;
    bare_total.cpu += b.cpu;
    bare_total.seconds += b.seconds;
    if (ours_options.empty()) ours_options = encoder_options(workspace.dir / "ours.mp4");
    if (bare_options.empty()) bare_options = encoder_options(workspace.dir / "bare.mp4");
    std::fprintf(stderr, "round %zu: recorder %.3f, bare %.3f CPU-s/s, ratio %.3f, load %.2f\n", ratios.size(),
                 ours.back(), bare.back(), ratios.back(), loads.back());
  }
  print_breakdown("recorder", ours_threads, ours_total.cpu, ours_total.seconds);
  print_breakdown("bare", bare_threads, bare_total.cpu, bare_total.seconds);
  const bool same_options = !ours_options.empty() && ours_options == bare_options;
  if (!same_options) {
    std::fprintf(stderr, "encoder options differ:\n  recorder: %s\n  bare:     %s\n", ours_options.c_str(),
                 bare_options.c_str());
  }
  state.counters["recorder_cpu_per_s"] = median(ours);
  state.counters["bare_cpu_per_s"] = median(bare);
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_min"] = *std::ranges::min_element(ratios);
  state.counters["ratio_max"] = *std::ranges::max_element(ratios);
  state.counters["same_encoder_options"] = same_options ? 1 : 0;
  quorvane::bench::report_load(state);
}

// Pins this process (and so everything it starts) to the cores named, else to the last four it
// may use. Called before any thread is started: threads take their creator's cores.
void pin_to_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<int> cores;
  if (const char* named = std::getenv("QUORVANE_BENCH_CPUS")) {
    std::istringstream list(named);
    for (std::string core; std::getline(list, core, ',');) cores.push_back(std::atoi(core.c_str()));
  } else {
    for (int core = CPU_SETSIZE - 1; core >= 0 && cores.size() < 4; --core) {
      if (CPU_ISSET(core, &allowed)) cores.push_back(core);
    }
  }
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  std::string shown;
  for (int core : cores) {
    CPU_SET(core, &pinned);
    shown += (shown.empty() ? "" : ",") + std::to_string(core);
  }
  if (::sched_setaffinity(0, sizeof pinned, &pinned) != 0) die("cannot pin to cores " + shown);
  std::fprintf(stderr, "pinned to cores %s\n", shown.c_str());
}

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
  pin_to_cores();
  const char* rounds = std::getenv("QUORVANE_BENCH_ROUNDS");
  benchmark::RegisterBenchmark("BM_WaylandRecorderCpuPerSecond", BM_WaylandRecorderCpuPerSecond)
      ->Iterations(rounds ? std::max(1, std::atoi(rounds)) : 5)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
