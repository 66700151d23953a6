// Finishing recordings, measured against what its steps cost on their own in the same run:
// - the lossless join of 6 ten-second segments against `ffmpeg -f concat -c copy` of the same
//   list ("ratio", goal <= 1.2);
// - the finalisation of a 10-minute screen recording in 3 segments with system audio and
//   microphone takes, split into its steps: the microphone join, the compression and the rest
//   ("join_s", "compress_s", "other_s"), so the slowest step shows;
// - stop -> item for a 60 s screen recording in 2 segments (1920x1080, 24 fps, as the recorder
//   writes them): the finalisation and the import, against the recording's length ("ratio",
//   goal <= 0.3 busy, <= 0.15 quiet), on the machine as it is and with a spinning thread on
//   every core ("busy"); split into finalisation, import and the lossless join alone, beside the
//   bare encode of the joined file with the same arguments ("floor_s") and stop -> item over it
//   ("to_floor", goal <= 1.1); medians of 3 rounds;
// - the compression of the same file alone with the app's thread count and with one thread, so
//   the choice shows.
// Every figure has the one-minute load average beside it ("load_avg").
// Segments are generated with ffmpeg's lavfi sources in a temporary folder, removed afterwards.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "finish/audio_mix.hpp"
#include "finish/compression.hpp"
#include "finish/finalize.hpp"
#include "finish/finished_import.hpp"
#include "core/sql.hpp"
#include "core/store.hpp"
#include "library/media_import.hpp"
#include "bench_load_average.hpp"
#include "runtime/clock.hpp"
#include "runtime/subprocess.hpp"
#include "shell/headless_shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using Steady = std::chrono::steady_clock;

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-bench-finish-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

double seconds_since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

bool run_tool(const std::string& program, std::vector<std::string> args) {
  SubprocessOptions options;
  options.program = program;
  options.args = std::move(args);
  options.stdout_opts.capture = false;
  auto done = run(std::move(options));
  return done && done->success();
}

// A screen segment as the recorder writes it: H.264 with a stereo AAC track, fragmented.
bool make_segment(const fs::path& path, int seconds, int frequency) {
  return run_tool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30", "-f", "lavfi",
                             "-i", "sine=frequency=" + std::to_string(frequency) + ":sample_rate=48000", "-t",
                             std::to_string(seconds), "-ac", "2", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset",
                             "ultrafast", "-g", "30", "-c:a", "aac", "-movflags",
                             "+frag_keyframe+empty_moov+default_base_moof", path.string()});
}

// A screen segment at the size and rate the screen recorder writes.
bool make_screen_segment(const fs::path& path, int seconds) {
  return run_tool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=24", "-f", "lavfi",
                             "-i", "sine=frequency=440:sample_rate=48000", "-t", std::to_string(seconds), "-ac", "2",
                             "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
                             "-g", "24", "-c:a", "aac", "-b:a", "160k", "-movflags",
                             "+frag_keyframe+empty_moov+default_base_moof", path.string()});
}

// One spinning thread per processor while it lives.
class BusyCores {
 public:
  BusyCores() {
    for (unsigned i = 0; i < std::max(1U, std::thread::hardware_concurrency()); ++i) {
      loops_.emplace_back([](std::stop_token stop) {
        volatile std::uint64_t spin = 0;
        while (!stop.stop_requested()) spin = spin + 1;
      });
    }
  }

 private:
  std::vector<std::jthread> loops_;
};

bool make_take(const fs::path& path, int seconds) {
  return run_tool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000", "-t",
                             std::to_string(seconds), "-ac", "1", "-c:a", "pcm_s16le", "-f", "caf", path.string()});
}

void BM_ConcatSegments(benchmark::State& state) {
  Scratch scratch;
  std::vector<fs::path> segments;
  for (int i = 0; i < 6; ++i) {
    segments.push_back(scratch.dir / ("segment-" + std::to_string(i) + ".mp4"));
    if (!make_segment(segments.back(), 10, 300 + 100 * i)) {
      state.SkipWithError("ffmpeg could not generate a segment");
      return;
    }
  }
  // The bare tool: the same ffmpeg concat of the same list, without the moov check.
  const fs::path list = scratch.dir / "bare.concat.txt";
  {
    std::ofstream out(list);
    for (const auto& segment : segments) out << "file '" << segment.string() << "'\n";
  }
  double join_total = 0;
  double bare_total = 0;
  for (auto _ : state) {
    auto start = Steady::now();
    auto joined = finish::concat_segments(scratch.dir, "bench", segments, "mp4");
    const double join_seconds = seconds_since(start);
    if (!joined) {
      state.SkipWithError(joined.error().c_str());
      return;
    }
    state.SetIterationTime(join_seconds);
    join_total += join_seconds;

    state.PauseTiming();
    fs::remove(*joined);
    start = Steady::now();
    if (!run_tool("ffmpeg", {"-y", "-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy",
                             (scratch.dir / "bare.mp4").string()})) {
      state.SkipWithError("the bare ffmpeg concat failed");
      return;
    }
    bare_total += seconds_since(start);
    fs::remove(scratch.dir / "bare.mp4");
    state.ResumeTiming();
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["join_s"] = join_total / rounds;
  state.counters["ffmpeg_concat_s"] = bare_total / rounds;
  state.counters["ratio"] = join_total / bare_total;
  bench::report_load(state);
}

void BM_FinalizeTenMinutes(benchmark::State& state) {
  Scratch scratch;
  finish::StoppedRecording recording;
  recording.target = capture::DisplayTarget{};
  recording.stem = "Recording bench";
  recording.mic = true;
  recording.system_audio = true;
  recording.recorded_duration = std::chrono::seconds(600);
  for (int i = 0; i < 3; ++i) {
    const fs::path segment = scratch.dir / ("part-" + std::to_string(i) + ".mp4");
    const fs::path take = scratch.dir / ("part-" + std::to_string(i) + ".mic.caf");
    if (!make_segment(segment, 200, 300 + 100 * i) || !make_take(take, 200)) {
      state.SkipWithError("ffmpeg could not generate the recording");
      return;
    }
    recording.segments.push_back(segment);
    recording.mic_segments.push_back({take, 0});
  }
  shell::HeadlessShell app;
  RealClock clock;
  double total = 0;
  double join_total = 0;
  double compress_total = 0;
  for (auto _ : state) {
    finish::ParallelSlot slot;
    auto start = Steady::now();
    auto outcome = finish::finalize_recording(scratch.dir, recording, slot, {app, clock, {}}, recording.stem);
    const double seconds = seconds_since(start);
    const auto* ready = std::get_if<finish::FinalizeReady>(&outcome);
    if (!ready) {
      state.SkipWithError("finalisation did not produce a file");
      return;
    }
    state.SetIterationTime(seconds);
    total += seconds;

    state.PauseTiming();
    // The two heavy steps again on their own: the microphone join's ffmpeg run (stream copy of
    // the video, AAC of the mix) and the compression of its result.
    fs::remove(ready->final_path);
    const fs::path system_list = scratch.dir / "system.txt";
    const fs::path mic_list = scratch.dir / "mic.txt";
    {
      std::vector<fs::path> takes;
      for (const auto& take : recording.mic_segments) takes.push_back(take.path);
      std::FILE* out = std::fopen(system_list.c_str(), "w");
      std::fputs(finish::concat_list_text(recording.segments).c_str(), out);
      std::fclose(out);
      out = std::fopen(mic_list.c_str(), "w");
      std::fputs(finish::concat_list_text(takes).c_str(), out);
      std::fclose(out);
    }
    const fs::path joined = scratch.dir / "joined.mp4";
    start = Steady::now();
    finish::ffmpeg_ok({"-y", "-f", "concat", "-safe", "0", "-i", system_list.string(), "-f", "concat", "-safe", "0",
                       "-i", mic_list.string(), "-filter_complex", finish::screen_mic_join_graph(0), "-map", "0:v",
                       "-c:v", "copy", "-map", "[a]", "-c:a", "aac", "-b:a", "160k", joined.string()});
    join_total += seconds_since(start);
    start = Steady::now();
    const auto compressed = finish::compress_recording(joined, {.mic = true});
    compress_total += seconds_since(start);
    fs::remove(compressed.path);
    fs::remove(joined);
    fs::remove_all(scratch.dir / "merged");
    state.ResumeTiming();
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["total_s"] = total / rounds;
  state.counters["join_s"] = join_total / rounds;
  state.counters["compress_s"] = compress_total / rounds;
  state.counters["other_s"] = (total - join_total - compress_total) / rounds;
  bench::report_load(state);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

// The one-minute recording of two 30 s segments, with a store to import it into.
struct OneMinute {
  Scratch scratch;
  finish::StoppedRecording recording;
  std::optional<std::unique_ptr<core::Store>> store;
  std::string error;

  OneMinute() {
    recording.target = capture::DisplayTarget{};
    recording.stem = "Recording bench";
    recording.system_audio = true;
    recording.recorded_duration = std::chrono::seconds(60);
    for (int i = 0; i < 2; ++i) {
      recording.segments.push_back(scratch.dir / ("part-" + std::to_string(i) + ".mp4"));
      if (!make_screen_segment(recording.segments.back(), 30)) {
        error = "ffmpeg could not generate the recording";
        return;
      }
    }
    fs::create_directories(scratch.dir / "library");
    auto opened = core::open_store(scratch.dir / "app.db", scratch.dir / "library");
    if (!opened) {
      error = opened.error().text();
      return;
    }
    store = std::move(*opened);
  }
};

// The bare encoder with the compression's own arguments on the joined file, started in a session
// of its own as a terminal would start it: what no finishing can beat.
bool bare_compression(const fs::path& joined, const fs::path& output) {
  SubprocessOptions options;
  options.program = "ffmpeg";
  options.args = finish::compression_args(joined, output, std::nullopt, finish::compression_thread_count());
  options.stdout_opts.capture = false;
  options.stderr_opts.capture = false;
  options.new_session = true;
  auto done = run(std::move(options));
  return done && done->success();
}

// Stop -> item, split into its steps, beside the floor (the bare encode) run in the same round.
// Medians over the rounds, so one round caught by a load spike does not set the figure.
void BM_StopToItemOneMinute(benchmark::State& state) {
  OneMinute fixture;
  if (!fixture.error.empty()) {
    state.SkipWithError(fixture.error.c_str());
    return;
  }
  const auto& recording = fixture.recording;
  auto& store = **fixture.store;
  std::optional<BusyCores> busy;
  if (state.range(0) != 0) busy.emplace();
  shell::HeadlessShell app;
  RealClock clock;
  std::vector<double> totals, finalizes, imports, joins, floors, floor_ratios, loads;
  for (auto _ : state) {
    finish::ParallelSlot slot;
    auto start = Steady::now();
    auto outcome = finish::finalize_recording(fixture.scratch.dir, recording, slot, {app, clock, {}}, recording.stem);
    const double finalize_seconds = seconds_since(start);
    const auto* ready = std::get_if<finish::FinalizeReady>(&outcome);
    if (!ready || !ready->compressed) {
      state.SkipWithError("finalisation did not produce a compressed file");
      return;
    }
    const auto import_start = Steady::now();
    library::ImportDetails details;
    details.title = finish::recording_title_from_path(ready->final_path);
    details.thumbnail = ready->thumbnail;
    auto item = library::import_media_file(store, ready->final_path, ready->source, details);
    const double seconds = seconds_since(start);
    if (ready->thumbnail) fs::remove(*ready->thumbnail);
    if (!item) {
      state.SkipWithError(item.error().text().c_str());
      return;
    }
    state.SetIterationTime(seconds);
    totals.push_back(seconds);
    finalizes.push_back(finalize_seconds);
    imports.push_back(seconds_since(import_start));

    state.PauseTiming();
    // The item as a user meets it: a movie of the recording's length with its sound.
    const fs::path in_library = fixture.scratch.dir / "library" / item->rel_path;
    const auto probe = finish::probe_video_and_duration(in_library);
    if (!probe || !probe->has_video || std::abs(probe->duration_s - 60.0) > 0.6 ||
        finish::probe_audio_channels(in_library) != 2u || !item->thumb_path) {
      state.SkipWithError("the imported item is not the recording");
      return;
    }
    store.write().with([&](sqlite::Database& db) { return core::sql::execute(db, "DELETE FROM media_items"); });
    fs::remove(fixture.scratch.dir / "library" / item->rel_path);
    fs::remove(ready->final_path);
    if (ready->merged_path != ready->final_path) fs::remove(ready->merged_path);
    fs::remove_all(fixture.scratch.dir / "merged");
    start = Steady::now();
    auto joined = finish::concat_segments(fixture.scratch.dir, "floor", recording.segments, "mp4");
    joins.push_back(seconds_since(start));
    if (!joined) {
      state.SkipWithError(joined.error().c_str());
      return;
    }
    const fs::path bare = fixture.scratch.dir / "bare.mp4";
    start = Steady::now();
    if (!bare_compression(*joined, bare)) {
      state.SkipWithError("the bare encode failed");
      return;
    }
    floors.push_back(seconds_since(start));
    floor_ratios.push_back(seconds / floors.back());
    loads.push_back(bench::load_average());
    fs::remove(bare);
    fs::remove_all(fixture.scratch.dir / "merged");
    state.ResumeTiming();
  }
  state.counters["busy"] = static_cast<double>(state.range(0));
  state.counters["threads"] = finish::compression_thread_count();
  state.counters["stop_to_item_s"] = median(totals);
  state.counters["finalize_s"] = median(finalizes);
  state.counters["import_s"] = median(imports);
  state.counters["join_alone_s"] = median(joins);
  state.counters["floor_s"] = median(floors);
  state.counters["ratio"] = median(totals) / 60.0;
  state.counters["floor_ratio"] = median(floors) / 60.0;
  state.counters["to_floor"] = median(floor_ratios);
  state.counters["load_avg"] = median(loads);
}

// The compression of the joined minute alone, with the app's thread count and with one thread,
// so the thread choice shows.
void BM_CompressionThreads(benchmark::State& state) {
  OneMinute fixture;
  if (!fixture.error.empty()) {
    state.SkipWithError(fixture.error.c_str());
    return;
  }
  auto joined = finish::concat_segments(fixture.scratch.dir, "joined", fixture.recording.segments, "mp4");
  if (!joined) {
    state.SkipWithError(joined.error().c_str());
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const auto start = Steady::now();
    const auto again = finish::compress_recording(*joined, {.threads = threads});
    state.SetIterationTime(seconds_since(start));
    if (!again.is_new) {
      state.SkipWithError("the compression was skipped");
      return;
    }
    fs::remove(again.path);
  }
  state.counters["threads"] = threads > 0 ? threads : finish::compression_thread_count();
  bench::report_load(state);
}

BENCHMARK(BM_ConcatSegments)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinalizeTenMinutes)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopToItemOneMinute)->ArgName("busy")->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_CompressionThreads)->ArgName("threads")->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(
    benchmark::kMillisecond);

}  // namespace
