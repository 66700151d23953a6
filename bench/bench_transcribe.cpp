// On-device transcription against bare whisper.cpp on the same audio, on the random-weight
// whisper model with the real dimensions of the catalogue's smallest model (base.en, built by
// scripts/bench) and the real Silero VAD. Speed only: random weights say nothing about quality.
// Both sides get the same samples: the bare side decodes the file with the pipeline's own
// filter and runs whisper_full over the same speech chunks the pipeline's VAD finds (found once,
// before timing), each chunk's own samples, with the pipeline's decoding parameters, a whisper
// state of its own, and the thread count the app's rule gives at the start of the round (the
// pipeline is given the same one; QUORVANE_BENCH_THREADS fixes it instead). Rounds alternate
// which side goes first, so each side also runs twice in a row. The bare side runs on the
// bench's own thread and releases its OpenMP team when done, as a whisper process of its own
// would on exit: a team parked there would slow down whichever side ran next.
// QUORVANE_BENCH_CONTAINER=m4a (or opus, or another extension ffmpeg writes): the item is the same
// audio encoded so instead of a WAV, as a recording holds it; every side decodes that file.
// One more side in every round, plain: the plain work for the same transcript without the
// pipeline's overlap, one step after the other on the bench's thread: ffmpeg's decode of the file
// with the pipeline's filter, the VAD over all of it, then the bare side's whisper_full over the
// chunks it found (the bare side alone leaves out the decode and the VAD, which the pipeline
// must do as well). Its place in the round moves along, as whisper-cli's does.
// BM_TranscribeRatios (run last) reports, from this same run:
//   speech_ratio   pipeline / bare whisper_full on 60 s of speech (goal <= 1.1)
//   silence_ratio  the same on 120 s, half of it one silence
//   speech_plain_ratio, silence_plain_ratio  pipeline / plain (medians; plain_round_ratio in
//                  BM_Transcribe: the median of the rounds' own; plain_same_text: the part of the
//                  rounds where its texts were the bare side's)
//   speech_round_ratio, silence_round_ratio  the median of each round's own pipeline / bare: on
//                  a busy machine the rounds' thread counts differ, and so do both sides' times
//                  from one round to the next, which the medians of each side mix
//   speech_vad_share, silence_vad_share  the VAD's part of the pipeline's time
//   bare_switches, pipeline_switches (per side, in BM_Transcribe)  the process's voluntary
//                  context switches in a run, median: workers that sleep at every barrier instead
//                  of spinning (parked OpenMP teams crowding the processors) show up here first
//   standby_used (in BM_Transcribe)  the part of the pipeline's runs that took the ffmpeg the app
//                  starts ahead after a run (QUORVANE_BENCH_STANDBY=0: none, each starts its own)
//   cache_ratio    second model request / first load
//   load_avg       the one-minute load average as the ratios are read
//   queue_ratio    a queued run's decoding time (after its language vote, which runs first as
//                  no language is set) / bare whisper_full on its samples in the language of the
//                  vote, run right beside it: the median over the rounds after a first run that
//                  loads the model (queue_ratio_min, queue_ratio_max: their spread; queue_rounds:
//                  how many); runs in a row through the app's own queue, where a team parked by
//                  the vote or an earlier run would show
//   queue_fraction the part of a queued 60 s run (transcribe_media to the saved row) that is not
//                  whisper_full itself, median over the rounds: waiting, decoding, VAD, loading,
//                  saving (goal < 0.02); before_s and after_s split it at whisper_full
//   cli_speech_ratio, cli_silence_ratio  pipeline / whisper-cli, only when QUORVANE_WHISPER_CLI
//                  names a whisper-cli of the same whisper version (bench/native-upstream builds
//                  one): a third side in every round, a process of its own with the same model
//                  and thread count, decoding as the app does (greedy, best of 2, flash attention
//                  off, English), on the pipeline's chunks written out as files of their very
//                  samples (cli_same_text: the part of the rounds where its texts were the bare
//                  side's, so both did the same work), or with QUORVANE_WHISPER_CLI_INPUT=file on
//                  the item's file through its own VAD pass (random weights decode other audio
//                  into other work, so that ratio says little). Its own figures (load, mel,
//                  encode, decode) are in its counters per benchmark.
// BM_ThreadCount: the count the app's trial chooses (just before each round) against fixed counts,
// each decoding the same 60 s of speech on the bare side, in an order that rotates each round:
//   s_1, s_2, s_4, s_chosen  median seconds at 1, 2 and 4 threads and at the chosen count
//   chosen_threads           the median chosen count (chosen_min, chosen_max beside it)
//   chosen_vs_fastest        the median of each round's time at the chosen count over the fastest
//                            time of that round (1: the trial chose as well as any fixed count)
//   cores, load_avg          the processors the bench may use and the one-minute load
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_audio_files.hpp"
#include "bench_load_average.hpp"
#include "core/store.hpp"
#include "runtime/clock.hpp"
#include "runtime/find_tool.hpp"
#include "transcribe/audio_decode.hpp"
#include "transcribe/decoding.hpp"
#include "library/media_import.hpp"
#include "native/compute_thread.hpp"
#include "runtime/log.hpp"
#include "runtime/subprocess.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/headless_shell.hpp"
#include "transcribe/pipeline.hpp"
#include "transcribe/standby_decoder.hpp"
#include "transcribe/transcription_runs.hpp"
#include "transcribe/whisper_cache.hpp"
#include "transcribe/whisper_models.hpp"

#ifdef QUORVANE_FIXTURE_DIR
namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::transcribe;

fs::path fixture(const std::string& name) { return fs::path(QUORVANE_FIXTURE_DIR) / name; }

fs::path work_dir() {
  static const fs::path dir = bench::scratch_dir("transcribe");
  return dir;
}


// The espeak recording repeated to `seconds`.
std::vector<float> speech(double seconds) {
  static const std::vector<float> source = *decode_audio_16k_mono(fixture("speech_16k.wav"));
  std::vector<float> out;
  const auto wanted = static_cast<std::size_t>(seconds * 16000);
  while (out.size() < wanted) out.insert(out.end(), source.begin(), source.end());
  out.resize(wanted);
  return out;
}

struct Audio {
  fs::path file;
  std::vector<float> samples;
};

const Audio& audio(const std::string& kind) {
  static std::map<std::string, Audio> made;
  auto& entry = made[kind];
  if (entry.samples.empty()) {
    if (kind == "speech") {
      entry.samples = speech(60);
    } else {  // 28 s speech, 64 s silence, 28 s speech: whole windows of silence to skip
      entry.samples = speech(28);
      entry.samples.insert(entry.samples.end(), 64 * 16000, 0.0F);
      auto tail = speech(28);
      entry.samples.insert(entry.samples.end(), tail.begin(), tail.end());
    }
    entry.file = work_dir() / (kind + ".wav");
    bench::write_wav_16k(entry.file, entry.samples);
    if (const char* container = std::getenv("QUORVANE_BENCH_CONTAINER")) {
      // The same audio as a recording would hold it: encoded by ffmpeg's default codec for the
      // file name's extension (m4a: AAC, opus: Opus), so both sides decode the encoded file.
      SubprocessOptions encode;
      encode.program = find_tool("ffmpeg");
      const auto encoded = work_dir() / (kind + "." + container);
      encode.args = {"-nostdin", "-v", "error", "-y", "-i", entry.file.string(), encoded.string()};
      auto child = spawn(std::move(encode));
      auto done = child ? child->wait() : Result<Completed>(fail(child.error()));
      if (!done || !done->success()) {
        std::fprintf(stderr, "bench_transcribe: could not make %s\n", encoded.c_str());
        std::exit(1);
      }
      entry.file = encoded;
    }
    entry.samples = *decode_audio_16k_mono(entry.file);  // what the pipeline sees, minus its filter
  }
  return entry;
}

// The real-size random model; without it the numbers would not be worth reading.
fs::path model_file() {
  static const fs::path path = [] {
    auto big = fixture("ggml-random-base-en.bin");
    if (!fs::exists(big)) {
      std::fprintf(stderr, "bench_transcribe: %s is missing (build the target bench_fixtures)\n", big.c_str());
      std::exit(1);
    }
    return big;
  }();
  return path;
}

std::map<std::string, double> seconds;

// Voluntary context switches of the whole process so far.
double voluntary_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw);
}

// Of an even count, the mean of the middle two: the upper one alone leans every figure of four
// rounds towards its slower half.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// What whisper_full gets in the pipeline: the filtered samples and the VAD's chunks.
struct BareInput {
  std::vector<float> samples;
  std::vector<Span> chunks;
};

BareInput bare_input(const fs::path& file) {
  BareInput bare;
  bare.samples = *decode_audio_16k_mono(file, {.filter = std::string(kSpeechPrefilter)});
  auto regions = detect_speech_regions(bare.samples, fixture("ggml-silero-v5.bin"));
  if (!regions) std::abort();
  bare.chunks = merge_regions_into_chunks(*regions, static_cast<std::int64_t>(bare.samples.size()) / 16);
  return bare;
}

// The segment texts of a decoding, trimmed, one per line.
std::string trimmed_line(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text) + "\n";
}

// whisper_full over each chunk's samples, with the pipeline's parameters, `threads` and
// `language`; the segment texts.
std::string bare_whisper(whisper_context* context, const BareInput& input, int threads, const char* language = "en") {
  std::string texts;
  whisper_state* st = whisper_init_state(context);
  for (const auto& chunk : input.chunks) {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 2;
    params.n_threads = threads;
    params.no_context = true;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.language = language;
    params.detect_language = false;
    const auto first = static_cast<std::size_t>(chunk.start_ms) * 16;
    const auto count = std::min(static_cast<std::size_t>(chunk.end_ms - chunk.start_ms) * 16, input.samples.size() - first);
    benchmark::DoNotOptimize(
        whisper_full_with_state(context, st, params, input.samples.data() + first, static_cast<int>(count)));
    for (int i = 0; i < whisper_full_n_segments_from_state(st); ++i) {
      texts += trimmed_line(whisper_full_get_segment_text_from_state(st, i));
    }
  }
  whisper_free_state(st);
  native::release_openmp_team();
  return texts;
}

// The whisper-cli named by QUORVANE_WHISPER_CLI, or empty.
std::string whisper_cli() {
  const char* path = std::getenv("QUORVANE_WHISPER_CLI");
  return path ? path : "";
}

// The figure whisper-cli prints after "NAME time =" on standard error (ms), or -1.
double cli_time_ms(const std::string& errors, const std::string& name) {
  const auto at = errors.find(name + " time =");
  return at == std::string::npos ? -1 : std::atof(errors.c_str() + at + name.size() + 7);
}

struct CliRun {
  double wall_s = -1;
  std::map<std::string, double> ms;  // its own timings
  std::string texts;                 // its segment texts, one per line
};

// One whisper-cli run with the pipeline's decoding parameters on `inputs`; wall_s -1 when it
// failed. `vad`: its own VAD pass over the files.
CliRun run_whisper_cli(const std::vector<fs::path>& inputs, bool vad, int threads) {
  SubprocessOptions process;
  process.program = whisper_cli();
  process.args = {"-m", model_file().string(), "-t", std::to_string(threads), "-l", "en", "-bs", "1", "-bo", "2", "-nfa"};
  for (const auto& input : inputs) process.args.insert(process.args.end(), {"-f", input.string()});
  if (vad) process.args.insert(process.args.end(), {"--vad", "-vm", fixture("ggml-silero-v5.bin").string()});
  const auto start = std::chrono::steady_clock::now();
  auto child = spawn(std::move(process));
  CliRun run;
  if (!child) return run;
  auto completed = child->wait();
  if (!completed || !completed->success()) {
    std::fprintf(stderr, "bench_transcribe: whisper-cli failed: %s\n", completed ? completed->stderr_text.c_str() : "");
    return run;
  }
  run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const char* name : {"load", "mel", "sample", "encode", "decode", "batchd", "prompt", "total"}) {
    run.ms[name] = cli_time_ms(completed->stderr_text, name);
  }
  // "[00:00:00.000 --> 00:00:04.000]  text" per segment.
  std::string_view out = completed->stdout_text;
  while (!out.empty()) {
    const auto end = out.find('\n');
    const std::string_view line = out.substr(0, end);
    if (const auto close = line.find("]  "); line.starts_with('[') && close != std::string_view::npos) {
      run.texts += trimmed_line(line.substr(close + 3));
    }
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
  }
  return run;
}

// QUORVANE_BENCH_THREADS: the thread count of every round instead of the app's rule (on a
// busy machine the rule may give 1, where the figures say little about a full team); 0: none.
int fixed_threads() {
  const char* value = std::getenv("QUORVANE_BENCH_THREADS");
  return value ? std::atoi(value) : 0;
}

// The thread count a run starts with now: the fixed one, or else the app's rule.
int run_threads() { return fixed_threads() > 0 ? fixed_threads() : inference_thread_count(); }

// Rounds of the bare side and the pipeline, alternating which goes first.
void BM_Transcribe(benchmark::State& state, const std::string& kind) {
  const auto dir = work_dir() / ("store-" + kind);
  fs::create_directories(dir);
  std::shared_ptr<core::Store> store(std::move(*core::open_store(dir / "app.db", dir / "media")));
  ModelLibrary models(store, [dir]() -> Result<fs::path> { return dir; });
  RealClock clock;
  WhisperContextCache cache(clock);
  auto context = cache.context_for(model_file());  // loaded, as a run after the first finds it
  // The decode the app starts ahead after each run, for the next one: ready before the first
  // round too, as after an earlier run. QUORVANE_BENCH_STANDBY=0: none, every run starts its own.
  StandbyDecoder standby;
  const char* standby_setting = std::getenv("QUORVANE_BENCH_STANDBY");
  StandbyDecoder* const pipeline_standby =
      standby_setting != nullptr && std::string_view(standby_setting) == "0" ? nullptr : &standby;
  prepare_standby_decode({.filter = std::string(kSpeechPrefilter), .standby = pipeline_standby});
  standby.settle();
  if (!context) std::abort();
  const BareInput bare = bare_input(audio(kind).file);
  PipelineRequest request;
  request.item_path = audio(kind).file;
  request.log_name = "bench";
  request.default_model_file = model_file();
  request.default_model_id = "large-v3-turbo";
  request.default_model_label = "large-v3-turbo";
  request.language = "en";
  request.vad_model = fixture("ggml-silero-v5.bin");
  std::vector<double> bare_s, pipeline_s, vad_s, bare_switches, pipeline_switches, cli_s, plain_s, plain_same;
  std::map<std::string, std::vector<double>> cli_ms;
  const bool with_cli = !whisper_cli().empty();
  // whisper-cli's input: the chunks the pipeline decodes, each a file of its very samples (so
  // both decode the same audio), or with QUORVANE_WHISPER_CLI_INPUT=file the item's file itself
  // through whisper-cli's own VAD pass.
  const char* cli_input = std::getenv("QUORVANE_WHISPER_CLI_INPUT");
  const bool cli_on_file = cli_input != nullptr && std::string_view(cli_input) == "file";
  std::vector<fs::path> cli_files;
  if (cli_on_file) {
    cli_files.push_back(audio(kind).file);
  } else if (with_cli) {
    for (const auto& chunk : bare.chunks) {
      const auto first = static_cast<std::size_t>(chunk.start_ms) * 16;
      const auto count = std::min(static_cast<std::size_t>(chunk.end_ms - chunk.start_ms) * 16, bare.samples.size() - first);
      cli_files.push_back(work_dir() / (kind + "-chunk-" + std::to_string(cli_files.size()) + ".wav"));
      bench::write_wav_16k_exact(cli_files.back(), {bare.samples.begin() + static_cast<std::ptrdiff_t>(first),
                                                    bare.samples.begin() + static_cast<std::ptrdiff_t>(first + count)});
    }
  }
  std::vector<double> same_text;  // per round with whisper-cli on the chunks: 1 when its texts are the bare side's
  std::string bare_texts;
  bool bare_first = true;
  std::vector<double> threads;
  for (auto _ : state) {
    // One count for the round's runs, by the app's own rule: on a busy machine the idle
    // processors change from one moment to the next, and the sides would decode with different
    // counts.
    const int round_threads = run_threads();
    threads.push_back(round_threads);
    request.decode_threads = round_threads;
    auto time_bare = [&] {
      const double switches = voluntary_switches();
      const auto start = std::chrono::steady_clock::now();
      bare_texts = bare_whisper(context->get(), bare, round_threads);
      bare_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      bare_switches.push_back(voluntary_switches() - switches);
    };
    std::string plain_texts;
    auto time_plain = [&] {
      const auto start = std::chrono::steady_clock::now();
      const BareInput input = bare_input(audio(kind).file);
      plain_texts = bare_whisper(context->get(), input, round_threads);
      plain_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    };
    bool cli_failed = false;
    std::string cli_texts;
    auto time_cli = [&] {
      auto cli = run_whisper_cli(cli_files, cli_on_file, round_threads);
      cli_failed = cli.wall_s < 0;
      cli_s.push_back(cli.wall_s);
      for (const auto& [name, ms] : cli.ms) cli_ms[name].push_back(ms);
      cli_texts = std::move(cli.texts);
    };
    Result<TranscriptionResult> result = fail("not run");
    auto time_pipeline = [&] {
      const double switches = voluntary_switches();
      const auto start = std::chrono::steady_clock::now();
      result = run_whisper_pipeline(request, {models, cache, clock, {}, {}, pipeline_standby});
      pipeline_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      pipeline_switches.push_back(voluntary_switches() - switches);
      // The next run's ffmpeg is started, and has loaded (~0.1 s of one processor), before the
      // next side is timed; the pause is the same without one, so both builds' sides follow alike.
      standby.settle();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    // The bare side and the pipeline alternate which goes first; the plain side's place moves
    // along (first, between the two, last), and whisper-cli's one step behind it.
    std::vector<std::function<void()>> order{time_bare, time_pipeline};
    if (!bare_first) std::swap(order[0], order[1]);
    const auto round = static_cast<std::ptrdiff_t>(threads.size() - 1);
    order.insert(order.begin() + round % 3, time_plain);
    if (with_cli) order.insert(order.begin() + (round + 1) % 4, time_cli);
    for (const auto& side : order) side();
    plain_same.push_back(plain_texts == bare_texts ? 1 : 0);
    bare_first = !bare_first;
    if (cli_failed) {
      state.SkipWithError("whisper-cli failed");
      return;
    }
    if (with_cli && !cli_on_file) same_text.push_back(cli_texts == bare_texts ? 1 : 0);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    vad_s.push_back(result->vad_seconds);
    // What the run decoded, so a fast run that skipped decoding shows as such.
    state.SetLabel(result->empty_reason ? std::string(empty_reason_name(*result->empty_reason))
                                        : std::to_string(result->segment_count) + " segments");
  }
  seconds["bare_" + kind] = median(bare_s);
  seconds["pipeline_" + kind] = median(pipeline_s);
  std::vector<double> round_ratios;
  for (std::size_t i = 0; i < std::min(bare_s.size(), pipeline_s.size()); ++i) round_ratios.push_back(pipeline_s[i] / bare_s[i]);
  seconds["round_ratio_" + kind] = median(round_ratios);
  seconds["vad_" + kind] = median(vad_s);
  seconds["plain_" + kind] = median(plain_s);
  std::vector<double> plain_ratios;
  for (std::size_t i = 0; i < std::min(plain_s.size(), pipeline_s.size()); ++i) plain_ratios.push_back(pipeline_s[i] / plain_s[i]);
  state.counters["plain_s"] = median(plain_s);
  state.counters["plain_round_ratio"] = median(plain_ratios);
  double same_plain = 0;
  for (double same : plain_same) same_plain += same;
  state.counters["plain_same_text"] = plain_same.empty() ? 0 : same_plain / static_cast<double>(plain_same.size());
  state.counters["bare_s"] = median(bare_s);
  state.counters["pipeline_s"] = median(pipeline_s);
  state.counters["vad_s"] = median(vad_s);
  state.counters["bare_switches"] = median(bare_switches);
  state.counters["pipeline_switches"] = median(pipeline_switches);
  state.counters["chunks"] = static_cast<double>(bare.chunks.size());
  state.counters["threads"] = median(threads);  // both sides of a round decode with the same count
  state.counters["standby_used"] =
      pipeline_s.empty() ? 0 : static_cast<double>(standby.handed_over()) / static_cast<double>(pipeline_s.size());
  if (with_cli) {
    seconds["cli_" + kind] = median(cli_s);
    state.counters["cli_s"] = median(cli_s);
    for (const auto& [name, ms] : cli_ms) state.counters["cli_" + name + "_ms"] = median(ms);
    if (!same_text.empty()) {
      double same = 0;
      for (double s : same_text) same += s;
      state.counters["cli_same_text"] = same / static_cast<double>(same_text.size());
    }
  }
}

void BM_ModelCache(benchmark::State& state) {
  for (auto _ : state) {
    RealClock clock;
    WhisperContextCache cache(clock);
    const auto first = std::chrono::steady_clock::now();
    auto loaded = cache.context_for(model_file());
    const auto second = std::chrono::steady_clock::now();
    auto again = cache.context_for(model_file());
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(again);
    seconds["cache_first"] = std::chrono::duration<double>(second - first).count();
    seconds["cache_second"] = std::chrono::duration<double>(end - second).count();
  }
}

// The figure after `label` in the run's timing line ("infer 12.3s"): seconds, or -1.
double timing_figure(const std::string& line, const std::string& label) {
  const auto at = line.find(label + " ");
  return at == std::string::npos ? -1 : std::atof(line.c_str() + at + label.size() + 1);
}

// Queued runs of 60 s of speech, on two items in turn, each held against a bare run of its
// samples right beside it. A first run, not measured, loads the model and votes the language;
// every round after it is one measured queued run and one bare run, in alternating order, so
// the median of the rounds' ratios and their spread say what one pair of runs cannot on a
// machine whose speed drifts from one half minute to the next.
void BM_QueueOverhead(benchmark::State& state) {
  const auto dir = work_dir() / "queue";
  fs::create_directories(dir / "models");
  fs::create_directories(dir / "media");
  fs::copy_file(fixture("ggml-silero-v5.bin"), dir / "models" / "ggml-silero-v5.bin", fs::copy_options::overwrite_existing);
  ::setenv("QUORVANE_WHISPER_MODEL", model_file().c_str(), 1);
  std::shared_ptr<core::Store> store(std::move(*core::open_store(dir / "app.db", dir / "media")));
  ModelCatalogue catalogue = builtin_model_catalogue();
  catalogue.vad = {"http://127.0.0.1:1/vad.bin", "ggml-silero-v5.bin", fs::file_size(fixture("ggml-silero-v5.bin")),
                   std::nullopt};
  RealClock clock;
  TaskRuntime runtime(clock);
  shell::HeadlessShell app;
  auto models = std::make_shared<WhisperModels>(store, clock, [dir]() -> Result<fs::path> { return dir / "models"; },
                                                catalogue);
  auto runs = std::make_shared<TranscriptionRuns>(
      RunServices{.app = app, .store = store, .models = models, .clock = clock, .runtime = runtime});
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  logging::set_sink([&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });

  // Two files of the same speech, one sample apart, so the library keeps two items.
  std::vector<std::string> ids;
  std::vector<fs::path> files;
  for (int i = 0; i < 2; ++i) {
    auto samples = audio("speech").samples;
    samples[0] = static_cast<float>(i) / 32767.0F;
    const auto file = dir / ("speech-" + std::to_string(i) + ".wav");
    bench::write_wav_16k(file, samples);
    files.push_back(file);
    auto item = library::import_media_file(*store, file, "import");
    if (!item) {
      state.SkipWithError(item.error().text().c_str());
      return;
    }
    ids.push_back(item->id);
  }
  auto finished_runs = [&](const std::string& id) {
    std::size_t count = 0;
    for (const auto& event : app.delivered_events()) {
      if ((event.name == "transcribe:done" || event.name == "transcribe:error") &&
          event.payload_json.find(id) != std::string::npos) {
        ++count;
      }
    }
    return count;
  };
  // What one run of `id` logged: its language vote (empty when there is none) and its timing
  // line, found among the lines from `from` on (the runs go one after the other).
  struct RunLines {
    std::string language;
    std::string timing;
  };
  auto run_lines = [&](const std::string& id, std::size_t from) {
    std::lock_guard lock(lines_mutex);
    RunLines run;
    for (std::size_t i = from; i < lines.size() && run.timing.empty(); ++i) {
      const std::string& line = lines[i];
      if (const auto at = line.find("language "); at != std::string::npos && line.find("(confidence") != std::string::npos) {
        run.language = line.substr(at + 9, line.find(' ', at + 9) - (at + 9));
      }
      if (line.find(id + ": done in ") != std::string::npos) run.timing = line;
    }
    return run;
  };
  // One queued run of `id` to its end: its wall time and what it logged.
  auto queued_run = [&](const std::string& id) {
    std::size_t from = 0;
    {
      std::lock_guard lock(lines_mutex);
      from = lines.size();
    }
    const std::size_t before = finished_runs(id);
    const auto start = std::chrono::steady_clock::now();
    (void)runs->queue_transcription(id);
    while (finished_runs(id) == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::pair{wall, run_lines(id, from)};
  };
  WhisperContextCache cache(clock);
  auto context = cache.context_for(model_file());
  if (!context) {
    state.SkipWithError("the bare side could not load the model");
    return;
  }
  // The first run loads the model; the bare side decodes in the language its vote chose
  // (another language makes other text, and with it other work, out of the same audio).
  const std::string language = queued_run(ids[0]).second.language;
  if (language.empty()) {
    state.SkipWithError("the first run logged no language vote");
    return;
  }
  std::vector<BareInput> bare;
  for (const auto& file : files) bare.push_back(bare_input(file));
  std::vector<double> walls, infers, afters, bares, ratios, fractions;
  bool bare_first = false;
  std::size_t round = 0;
  for (auto _ : state) {
    const std::size_t which = ++round % ids.size();
    auto time_bare = [&] {
      const int threads = run_threads();  // before the timing: the rule runs its trial
      const auto start = std::chrono::steady_clock::now();
      bare_whisper(context->get(), bare[which], threads, language.c_str());
      bares.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    };
    state.PauseTiming();
    if (bare_first) time_bare();
    state.ResumeTiming();
    auto [wall, logged] = queued_run(ids[which]);
    state.PauseTiming();
    if (!bare_first) time_bare();
    bare_first = !bare_first;
    state.ResumeTiming();
    const double infer = timing_figure(logged.timing, "infer");
    const double save = timing_figure(logged.timing, "save");
    const double title = timing_figure(logged.timing, "title");
    if (infer < 0 || save < 0 || title < 0) {
      state.SkipWithError("a queued run logged no timing line");
      break;
    }
    if (logged.language != language) {
      state.SkipWithError("the runs voted for different languages");
      break;
    }
    // The line's figures have one decimal; whisper_full's share is what the run measured.
    walls.push_back(wall);
    infers.push_back(infer);
    afters.push_back(save + title);
    ratios.push_back(infer / bares.back());
    fractions.push_back((wall - infer) / wall);
  }
  if (!ratios.empty()) {
    seconds["queue_wall"] = median(walls);
    seconds["queue_infer"] = median(infers);
    seconds["queue_after"] = median(afters);
    seconds["queue_bare"] = median(bares);
    seconds["queue_ratio"] = median(ratios);
    seconds["queue_ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    seconds["queue_ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    seconds["queue_fraction"] = median(fractions);
    seconds["queue_rounds"] = static_cast<double>(ratios.size());
    state.counters["wall_s"] = median(walls);
    state.counters["infer_s"] = median(infers);
    state.counters["bare_s"] = median(bares);
  }
  logging::set_sink({});
  models->shut_down();
  runtime.wait_idle();
  ::unsetenv("QUORVANE_WHISPER_MODEL");
}

void BM_ThreadCount(benchmark::State& state) {
  RealClock clock;
  WhisperContextCache cache(clock);
  auto context = cache.context_for(model_file());
  if (!context) {
    state.SkipWithError("the bare side could not load the model");
    return;
  }
  const BareInput bare = bare_input(audio("speech").file);
  constexpr int kChosen = 0;  // in `order`: the round's chosen count
  std::vector<int> order = {1, 2, 4, kChosen};
  std::map<int, std::vector<double>> seconds_at;
  std::vector<double> chosen_counts, versus_fastest;
  for (auto _ : state) {
    const int chosen = inference_thread_count();
    chosen_counts.push_back(chosen);
    double fastest = 0;
    double at_chosen = 0;
    for (int which : order) {
      const int threads = which == kChosen ? chosen : which;
      const auto start = std::chrono::steady_clock::now();
      bare_whisper(context->get(), bare, threads);
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      seconds_at[which].push_back(took);
      if (which == kChosen) at_chosen = took;
      if (fastest == 0 || took < fastest) fastest = took;
    }
    versus_fastest.push_back(at_chosen / fastest);
    std::rotate(order.begin(), order.begin() + 1, order.end());
  }
  for (const auto& [which, times] : seconds_at) {
    state.counters[which == kChosen ? std::string("s_chosen") : "s_" + std::to_string(which)] = median(times);
  }
  state.counters["chosen_threads"] = median(chosen_counts);
  state.counters["chosen_min"] = *std::min_element(chosen_counts.begin(), chosen_counts.end());
  state.counters["chosen_max"] = *std::max_element(chosen_counts.begin(), chosen_counts.end());
  state.counters["chosen_vs_fastest"] = median(versus_fastest);
  bench::report_load(state);
}

void BM_TranscribeRatios(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(seconds.size());
  auto ratio = [](const std::string& a, const std::string& b) { return seconds[b] > 0 ? seconds[a] / seconds[b] : 0; };
  state.counters["speech_ratio"] = ratio("pipeline_speech", "bare_speech");
  state.counters["silence_ratio"] = ratio("pipeline_silence", "bare_silence");
  state.counters["speech_round_ratio"] = seconds["round_ratio_speech"];
  state.counters["silence_round_ratio"] = seconds["round_ratio_silence"];
  state.counters["speech_plain_ratio"] = ratio("pipeline_speech", "plain_speech");
  state.counters["silence_plain_ratio"] = ratio("pipeline_silence", "plain_silence");
  state.counters["speech_vad_share"] = ratio("vad_speech", "pipeline_speech");
  state.counters["silence_vad_share"] = ratio("vad_silence", "pipeline_silence");
  state.counters["cache_ratio"] = ratio("cache_second", "cache_first");
  if (seconds["cli_speech"] > 0) state.counters["cli_speech_ratio"] = ratio("pipeline_speech", "cli_speech");
  if (seconds["cli_silence"] > 0) state.counters["cli_silence_ratio"] = ratio("pipeline_silence", "cli_silence");
  bench::report_load(state);
  if (seconds["queue_rounds"] > 0) {
    for (const char* name : {"queue_ratio", "queue_ratio_min", "queue_ratio_max", "queue_fraction", "queue_rounds"}) {
      state.counters[name] = seconds[name];
    }
    state.counters["before_s"] = seconds["queue_wall"] - seconds["queue_infer"] - seconds["queue_after"];
    state.counters["after_s"] = seconds["queue_after"];
  }
  std::error_code ignored;
  fs::remove_all(work_dir(), ignored);
}

BENCHMARK_CAPTURE(BM_Transcribe, speech, std::string("speech"))->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Transcribe, silence, std::string("silence"))->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelCache)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueOverhead)->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreadCount)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscribeRatios)->Iterations(1);

}  // namespace
#endif
