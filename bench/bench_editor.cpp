// The editor's two long-running jobs against the bare ffmpeg runs they consist of, measured in
// the same run:
// - an edit render of a 20 s and of a 5-minute 640x480 clip with sound (two kept stretches, 60 %
//   of the clip) against ffmpeg started with exactly the render's argument vector, each in a
//   session of its own as the app starts it; the render adds the draft read, the probes, the
//   progress events, the moov check and the import ("ratio", goal <= 1.05);
// - a timeline render of two such clips (one cut as above, one whole) against ffmpeg with the
//   timeline's argument vector; the render adds the draft read, one probe per clip (in the
//   first round only: the clips' files stay the same, so later rounds find the answers kept),
//   the progress events, the moov check and the move into the library ("ratio");
// - for both renders, "floor_ratio": the render against the bare ffmpeg run followed by the
//   library's thumbnail command on its output ("thumbnail_s"), the two runs an import of the
//   render's file would make. The bare side is always that same pair of runs with the render's
//   argument vector as it was without a picture; the app's render now writes the thumbnail
//   from its own run, so the import after it starts no ffmpeg;
// - for both renders, per round (each round runs both sides back to back, so they share the
//   machine's load of that moment): "round_ratio" and "round_floor_ratio", the median of the
//   rounds' own ratios, with "round_floor_min" and "round_floor_max" beside it. On a busy
//   machine one ffmpeg run takes from 4 s to 8 s, which sums of a few rounds cannot tell from
//   the app's work;
// - the waveform of a 1-hour audio file against ffmpeg's decode of it to mono 8 kHz samples
//   alone, written to the null device ("ratio").
// Each has the one-minute load average ("load_avg") and the processors it may use ("cores")
// beside it. Clips are generated with ffmpeg's lavfi sources in a temporary folder, removed afterwards.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/edit_drafts.hpp"
#include "core/render_plan.hpp"
#include "core/sql.hpp"
#include "core/store.hpp"
#include "editor/edit_render.hpp"
#include "editor/editor_assets.hpp"
#include "editor/timeline_render.hpp"
#include "library/media_import.hpp"
#include "library/thumbnails.hpp"
#include "runtime/processors.hpp"
#include "runtime/subprocess.hpp"
#include "shell/headless_shell.hpp"
#include "bench_load_average.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kClipMs = 20'000;

// A temporary folder with a library in it; `import` generates a file there with ffmpeg and
// imports it, or says why it could not.
struct Workspace {
  fs::path dir;
  std::unique_ptr<core::Store> store;
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-bench-editor-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    fs::create_directories(dir / "library");
  }
  ~Workspace() {
    store.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  Result<core::MediaItem> import(const std::vector<std::string>& generator, const std::string& name);
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// A render's bare side runs in a session of its own, as the app starts its renders.
bool run_ffmpeg(std::vector<std::string> args, bool own_session = false) {
  SubprocessOptions options;
  options.program = "ffmpeg";
  options.args = std::move(args);
  options.new_session = own_session;
  auto done = run(std::move(options));
  return done && done->success();
}

bool generate(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<std::string> full{"-v", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  full.push_back(out.string());
  return run_ffmpeg(std::move(full));
}

Result<core::MediaItem> Workspace::import(const std::vector<std::string>& generator, const std::string& name) {
  if (!generate(generator, dir / name)) return fail("ffmpeg could not generate " + name);
  auto opened = core::open_store(dir / "app.db", dir / "library");
  if (!opened) return fail(opened.error().text());
  store = std::move(*opened);
  auto item = library::import_media_file(*store, dir / name, "import");
  if (!item) return fail(item.error().text());
  return std::move(*item);
}

// Rounds of the app's render against bare ffmpeg running the render's own command line, in
// alternating order; each round's item and file go, so the next round renders afresh.
template <class Render>
void render_rounds(benchmark::State& state, Workspace& workspace, const editor::RenderRequest& bare, Render render) {
  shell::HeadlessShell app;
  editor::RenderChildren children;
  editor::RenderEnv env{app, *workspace.store, children};
  double render_total = 0;
  double bare_total = 0;
  double thumbnail_total = 0;
  bool bare_first = false;
  const auto thumbnail = workspace.dir / "bare.jpg";
  std::vector<double> round_ratios, round_floor_ratios;
  for (auto _ : state) {
    double round_bare = 0;
    double round_thumbnail = 0;
    // Rounds alternate which of the two goes first.
    auto run_bare = [&] {
      const auto start = Clock::now();
      if (!run_ffmpeg(editor::render_arguments(bare), true)) return false;
      round_bare = seconds_since(start);
      bare_total += round_bare;
      const auto thumbnail_start = Clock::now();
      if (!library::make_thumbnail_file(bare.output, thumbnail, "video")) return false;
      round_thumbnail = seconds_since(thumbnail_start);
      thumbnail_total += round_thumbnail;
      fs::remove(bare.output);
      fs::remove(thumbnail);
      return true;
    };
    if (bare_first && !run_bare()) {
      state.SkipWithError("the bare ffmpeg render failed");
      return;
    }
    auto start = Clock::now();
    auto rendered = render(env);
    const double render_seconds = seconds_since(start);
    if (!rendered) {
      state.SkipWithError(rendered.error().c_str());
      return;
    }
    state.SetIterationTime(render_seconds);
    render_total += render_seconds;

    state.PauseTiming();
    // The next round imports afresh: the rendered item and its file go.
    workspace.store->write().with([&](sqlite::Database& db) {
      return core::sql::execute(db, "DELETE FROM media_items WHERE id = ?1", rendered->id);
    });
    fs::remove(workspace.dir / "library" / rendered->rel_path);
    if (!bare_first && !run_bare()) {
      state.SkipWithError("the bare ffmpeg render failed");
      return;
    }
    round_ratios.push_back(render_seconds / round_bare);
    round_floor_ratios.push_back(render_seconds / (round_bare + round_thumbnail));
    bare_first = !bare_first;
    state.ResumeTiming();
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["round_ratio"] = median(round_ratios);
  state.counters["round_floor_ratio"] = median(round_floor_ratios);
  state.counters["round_floor_min"] = *std::ranges::min_element(round_floor_ratios);
  state.counters["round_floor_max"] = *std::ranges::max_element(round_floor_ratios);
  state.counters["cores"] = usable_processors();
  state.counters["render_s"] = render_total / rounds;
  state.counters["ffmpeg_s"] = bare_total / rounds;
  state.counters["thumbnail_s"] = thumbnail_total / rounds;
  state.counters["ratio"] = render_total / bare_total;
  state.counters["floor_ratio"] = render_total / (bare_total + thumbnail_total);
  bench::report_load(state);
}

void BM_EditRender(benchmark::State& state) {
  Workspace workspace;
  const auto clip_seconds = state.range(0);
  auto item = workspace.import({"-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000", "-t", std::to_string(clip_seconds),
                                "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                                "-shortest"},
                               "clip.mp4");
  if (!item) {
    state.SkipWithError(item.error().c_str());
    return;
  }
  auto& store = workspace.store;
  core::EditSet draft;
  draft.cuts = {0.3, 0.5};
  draft.deleted = {core::segment_key(0.3)};
  if (auto saved = core::save_edit_set(*store, item->id, draft); !saved) {
    state.SkipWithError(saved.error().text().c_str());
    return;
  }
  // The same command line the render starts, writing next to it.
  const auto clip_ms = static_cast<std::uint64_t>(clip_seconds) * 1000;
  const auto ranges = core::plan_timeline(draft.cuts, draft.deleted, clip_ms, 0, 1);
  editor::RenderRequest bare;
  bare.inputs = {workspace.dir / "library" / item->rel_path};
  bare.graph = core::compile_edit_filter(ranges, true, true);
  bare.video_label = "[v]";
  bare.audio_label = "[a]";
  bare.output = workspace.dir / "bare.mp4";

  render_rounds(state, workspace, bare, [&](editor::RenderEnv& env) { return editor::render_edits(env, item->id); });
}

void BM_TimelineRender(benchmark::State& state) {
  Workspace workspace;
  const std::vector<std::string> clip = {"-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30", "-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=48000", "-t", "20", "-pix_fmt", "yuv420p",
                                         "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest"};
  auto first = workspace.import(clip, "first.mp4");
  auto second_clip = clip;
  second_clip[7] = "sine=frequency=660:sample_rate=48000";
  auto second = first ? workspace.import(second_clip, "second.mp4") : first;
  if (!first || !second) {
    state.SkipWithError(first ? second.error().c_str() : first.error().c_str());
    return;
  }
  auto& store = workspace.store;
  core::EditSet draft;
  draft.cuts = {0.3, 0.5};
  draft.deleted = {core::segment_key(0.3)};
  draft.clips = {{first->id, "first", kClipMs, {}}, {second->id, "second", kClipMs, {}}};
  if (auto saved = core::save_edit_set(*store, first->id, draft); !saved) {
    state.SkipWithError(saved.error().text().c_str());
    return;
  }
  // The timeline's own command line: its graph over both clips at the first clip's format.
  const std::vector<core::PlanClip> plan = {{core::plan_timeline(draft.cuts, draft.deleted, kClipMs, 0, 1), true},
                                            {core::plan_timeline({}, {}, kClipMs, 0, 1), true}};
  auto compiled = core::compile_timeline_filter(plan, 640, 480, 30);
  if (!compiled) {
    state.SkipWithError(compiled.error().text().c_str());
    return;
  }
  editor::RenderRequest bare;
  bare.inputs = {workspace.dir / "library" / first->rel_path, workspace.dir / "library" / second->rel_path};
  bare.graph = compiled->graph;
  bare.video_label = "[v]";
  bare.audio_label = "[a]";
  bare.output = workspace.dir / "bare.mp4";

  render_rounds(state, workspace, bare, [&](editor::RenderEnv& env) { return editor::render_timeline(env, first->id); });
}

void BM_WaveformOfAnHour(benchmark::State& state) {
  Workspace workspace;
  auto item = workspace.import(
      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", "3600", "-ac", "1", "-c:a", "aac", "-b:a",
       "32k"},
      "hour.m4a");
  if (!item) {
    state.SkipWithError(item.error().c_str());
    return;
  }
  auto& store = workspace.store;
  const auto source = workspace.dir / "library" / item->rel_path;
  shell::HeadlessShell app;
  double waveform_total = 0;
  double decode_total = 0;
  bool bare_first = false;
  for (auto _ : state) {
    // Rounds alternate which of the two goes first.
    auto run_bare = [&] {
      const auto start = Clock::now();
      if (!run_ffmpeg({"-hide_banner", "-i", source.string(), "-vn", "-ac", "1", "-f", "s16le", "-ar", "8000", "-y",
                       "/dev/null"})) {
        return false;
      }
      decode_total += seconds_since(start);
      return true;
    };
    if (bare_first && !run_bare()) {
      state.SkipWithError("the bare decode failed");
      return;
    }
    auto start = Clock::now();
    auto assets = editor::prepare_editor_assets(app, *store, item->id);
    const double waveform_seconds = seconds_since(start);
    if (!assets || !assets->waveform) {
      state.SkipWithError("no waveform was written");
      return;
    }
    state.SetIterationTime(waveform_seconds);
    waveform_total += waveform_seconds;

    state.PauseTiming();
    fs::remove_all(workspace.dir / "library" / "waveforms");
    if (!bare_first && !run_bare()) {
      state.SkipWithError("the bare decode failed");
      return;
    }
    bare_first = !bare_first;
    state.ResumeTiming();
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["waveform_s"] = waveform_total / rounds;
  state.counters["decode_s"] = decode_total / rounds;
  state.counters["ratio"] = waveform_total / decode_total;
  state.counters["cores"] = usable_processors();
  bench::report_load(state);
}

BENCHMARK(BM_EditRender)->ArgName("seconds")->Arg(20)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditRender)->ArgName("seconds")->Arg(300)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimelineRender)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaveformOfAnHour)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
