// The whisper model cache on a virtual clock, audio decoding through the real ffmpeg, and the
// on-device pipeline on the espeak speech recording with the real Silero VAD and the generated
// random-weight whisper model (its text is meaningless; what it exercises is the plumbing).
#include <gtest/gtest.h>

#include <whisper.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "native/cpu_backend.hpp"
#include "runtime/subprocess.hpp"
#include "support/log_capture.hpp"
#include "support/time_scale.hpp"
#include "transcribe/audio_decode.hpp"
#include "transcribe/pipeline.hpp"
#include "transcribe/standby_decoder.hpp"
#include "transcribe/transcript_cleanup.hpp"
#include "transcribe/whisper_cache.hpp"
#include "transcribe_fixture.hpp"

namespace quorvane::transcribe {
namespace {

std::filesystem::path fixture(const std::string& name) { return std::filesystem::path(QUORVANE_FIXTURE_DIR) / name; }


void run_ffmpeg(std::vector<std::string> args) {
  SubprocessOptions options{.program = "ffmpeg"};
  options.args = {"-v", "error", "-y"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto done = run(options);
  ASSERT_TRUE(done && done->success()) << (done ? done->stderr_text : done.error());
}

std::vector<std::pair<double, double>> speech_spans() {
  std::ifstream in(fixture("speech_16k.json"));
  auto json = nlohmann::json::parse(in);
  std::vector<std::pair<double, double>> spans;
  for (const auto& span : json.at("speech")) spans.emplace_back(span.at(0).get<double>(), span.at(1).get<double>());
  return spans;
}

class WhisperCache : public ::testing::Test {
 protected:
  std::filesystem::path copy_model(const std::string& name) {
    auto path = dir_.path() / name;
    std::filesystem::copy_file(fixture("ggml-random-tiny.bin"), path);
    return path;
  }
  testing::TempDir dir_;
  VirtualClock clock_;
};

TEST_F(WhisperCache, KeepsTheTwoMostRecentlyUsedAndReleasesIdleModels) {
  WhisperContextCache cache(clock_);
  const auto a = copy_model("a.bin"), b = copy_model("b.bin"), c = copy_model("c.bin");
  auto first = cache.context_for(a);
  ASSERT_TRUE(first) << first.error();
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(cache.context_for(b));
  clock_.advance(std::chrono::seconds(1));
  auto again = cache.context_for(a);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get()) << "a hit returns the loaded model";
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(cache.context_for(c));
  EXPECT_EQ(cache.resident(), (std::vector<std::string>{a.string(), c.string()}));

  auto text = dir_.path() / "notes.txt";
  std::ofstream(text) << "not a model";
  auto refused = cache.context_for(text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "whisper model load failed: Failed to create a new whisper context.");
  EXPECT_EQ(cache.resident().size(), 2U);

  // Sweeps run every 30 s from the first load and release what is 300 s or more unused.
  clock_.advance(std::chrono::seconds(197));  // t = 200 s
  ASSERT_TRUE(cache.context_for(c));
  clock_.advance(std::chrono::seconds(130));  // t = 330 s: a (last used at 2 s) went at this sweep
  EXPECT_EQ(cache.resident(), std::vector<std::string>{c.string()});
  clock_.advance(std::chrono::seconds(170));  // t = 500 s
  EXPECT_EQ(cache.resident().size(), 1U);
  clock_.advance(std::chrono::seconds(10));   // t = 510 s: c is 310 s unused
  EXPECT_TRUE(cache.resident().empty());
  EXPECT_TRUE(first->get() != nullptr) << "a holder keeps its model after eviction";
}

// At quit the cache lets go of every model and its sweep; a later load starts a new sweep, and
// a pass of the old one never runs beside it.
TEST_F(WhisperCache, ClearReleasesEveryModelAndTheNextLoadSweepsAgain) {
  WhisperContextCache cache(clock_);
  const auto a = copy_model("a.bin");
  auto held = cache.context_for(a);
  ASSERT_TRUE(held);
  cache.clear();
  EXPECT_TRUE(cache.resident().empty());
  EXPECT_TRUE(held->get() != nullptr) << "a holder keeps its model";

  clock_.advance(std::chrono::seconds(15));
  ASSERT_TRUE(cache.context_for(a));  // t = 15 s: the new sweep passes at 45 s, 75 s, ...
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(cache.context_for(a));  // t = 20 s: idle long enough from 320 s on
  clock_.advance(std::chrono::seconds(315));  // t = 335 s
  EXPECT_EQ(cache.resident().size(), 1U) << "a pass of the cleared sweep (at 330 s) ran";
  clock_.advance(std::chrono::seconds(10));  // t = 345 s
  EXPECT_TRUE(cache.resident().empty());
}

class Pipeline : public testing::TranscribeStoreTest {
 protected:
  void SetUp() override {
    TranscribeStoreTest::SetUp();
    // The CPU back end is chosen (and named in the log) once, before any log is read here.
    native::load_cpu_backend();
    ::unsetenv("QUORVANE_WHISPER_MODEL");
  }

  PipelineRequest request(const std::filesystem::path& item) {
    PipelineRequest r;
    r.item_path = item;
    r.log_name = "item";
    r.default_model_file = fixture("ggml-random-tiny.bin");
    r.default_model_id = "large-v3-turbo";
    r.default_model_label = "large-v3-turbo";
    r.vad_model = fixture("ggml-silero-v5.bin");
    return r;
  }

  Result<TranscriptionResult> run(const PipelineRequest& r, EventSink emit = {}, StandbyDecoder* standby = nullptr) {
    return run_whisper_pipeline(r, {*models_, cache_, clock_, std::move(emit), {}, standby});
  }

  RealClock clock_;
  WhisperContextCache cache_{clock_};
};

TEST_F(Pipeline, DecodesAnyFileTo16kMonoAndReportsFfmpegFailures) {
  auto samples = decode_audio_16k_mono(fixture("speech_16k.wav"));
  ASSERT_TRUE(samples) << samples.error();
  const auto bytes = std::filesystem::file_size(fixture("speech_16k.wav"));
  EXPECT_NEAR(static_cast<double>(samples->size()), static_cast<double>(bytes - 44) / 2, 16.0);

  // Watched while it arrives: each look is the start of the final audio, the last one all of it.
  std::vector<std::vector<float>> looks;
  auto watched = decode_audio_16k_mono(fixture("speech_16k.wav"),
                                       {.on_samples = [&](std::span<const float> so_far) {
                                         looks.emplace_back(so_far.begin(), so_far.end());
                                       }});
  ASSERT_TRUE(watched) << watched.error();
  ASSERT_GE(looks.size(), 2U);  // 64 KiB reads of a 390 KB file
  EXPECT_EQ(looks.back(), *samples);
  for (std::size_t i = 0; i + 1 < looks.size(); ++i) {
    ASSERT_LE(looks[i].size(), looks[i + 1].size());
    EXPECT_TRUE(std::equal(looks[i].begin(), looks[i].end(), samples->begin())) << i;
  }

  // Files ffmpeg cannot read: the user gets ffmpeg's verdict without its demuxer's memory
  // address or the library's path; the log keeps all of it.
  const auto movie = dir_.path() / "movie.mp4";
  run_ffmpeg({"-f", "lavfi", "-i", "sine=duration=2", "-f", "lavfi", "-i", "testsrc=duration=2:size=64x64:rate=10",
              "-pix_fmt", "yuv420p", "-shortest", movie.string()});
  std::ifstream in(movie, std::ios::binary);
  const std::string whole{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GT(whole.size(), 2000U);
  const std::vector<std::pair<std::string, std::string>> unreadable = {
      {"empty.wav", ""}, {"corrupt.m4a", "definitely not a movie"}, {"truncated.mp4", whole.substr(0, 2000)}};
  for (const auto& [name, content] : unreadable) {
    SCOPED_TRACE(name);
    const auto file = dir_.path() / name;
    std::ofstream(file, std::ios::binary) << content;
    testing::LogCapture logs;
    auto refused = decode_audio_16k_mono(file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "ffmpeg audio decode failed: Invalid data found when processing input");
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(lines[0].starts_with("[whisper] ffmpeg could not decode " + file.string() + ": ")) << lines[0];
    EXPECT_NE(lines[0].find("Invalid data found when processing input"), std::string::npos) << lines[0];
  }
  EXPECT_EQ(ffmpeg_failure_reason("[mov,mp4,m4a @ 0x55d1c2a3b4c0] moov atom not found\n"
                                  "file:/home/u/Videos/a.m4a: Invalid data found when processing input\n",
                                  "/home/u/Videos/a.m4a"),
            "Invalid data found when processing input");
  EXPECT_EQ(ffmpeg_failure_reason("Error opening /home/u/Videos/a.m4a for output\n", "/home/u/Videos/a.m4a"),
            "Error opening a.m4a for output");

  auto missing = decode_audio_16k_mono(fixture("speech_16k.wav"), {.ffmpeg = "/nonexistent/ffmpeg"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("ffmpeg not runnable (transcription needs ffmpeg on PATH): ")) << missing.error();
}

// The decode's own settings for a quick start must not change what it hears: for each container
// the samples are those of ffmpeg run with nothing but the stream, format and filter asked for,
// the stream ffmpeg picks by itself among several, and an index at a file's end still read.
TEST_F(Pipeline, DecodedSamplesAreThoseOfAPlainFfmpegRunForEachContainer) {
  const auto speech = fixture("speech_16k.wav").string();
  struct Case {
    std::string name;
    std::vector<std::string> make;  // ffmpeg's arguments making the file from the recording
  };
  const std::vector<Case> cases = {
      {"speech.wav", {}},
      {"speech.mp3", {"-i", speech, "-c:a", "libmp3lame", "-b:a", "64k"}},
      // mp4's index goes at the end unless asked otherwise; a video stream leads.
      {"movie.mp4", {"-f", "lavfi", "-i", "testsrc=duration=6:size=64x64:rate=10", "-i", speech, "-c:a", "aac",
                     "-pix_fmt", "yuv420p", "-shortest"}},
      // A mono tone first, the speech in stereo second and marked the default: ffmpeg takes the
      // second, not the first audio stream.
      {"two-tracks.mkv", {"-f", "lavfi", "-i", "sine=frequency=440:duration=6", "-i", speech, "-map", "0:a", "-map",
                          "1:a", "-c:a", "flac", "-ac:a:1", "2", "-disposition:a:0", "0", "-disposition:a:1", "default"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = std::filesystem::path(speech);
    if (!c.make.empty()) {
      file = dir_.path() / c.name;
      auto args = c.make;
      args.push_back(file.string());
      run_ffmpeg(args);
    }
    const auto raw = dir_.path() / (c.name + ".raw");
    run_ffmpeg({"-i", "file:" + file.string(), "-vn", "-ac", "1", "-ar", "16000", "-af", std::string(kSpeechPrefilter),
                "-f", "s16le", raw.string()});
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<float> expected;
    PcmAssembler(expected).feed(bytes);
    ASSERT_GT(expected.size(), std::size_t{5 * kSampleRate});

    auto decoded = decode_audio_16k_mono(file, {.filter = std::string(kSpeechPrefilter)});
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_TRUE(*decoded == expected) << decoded->size() << " samples against " << expected.size();
  }
}

TEST_F(Pipeline, NoAudioAndSilenceEndBeforeAnyWhisperModelLoads) {
  const auto video = dir_.path() / "silent-movie.mp4";
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=1:size=64x64:rate=10", "-pix_fmt", "yuv420p", video.string()});
  const auto quiet = dir_.path() / "quiet.wav";
  run_ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "3", quiet.string()});

  testing::LogCapture logs;
  auto no_audio = run(request(video));
  ASSERT_TRUE(no_audio) << no_audio.error();
  EXPECT_EQ(no_audio->empty_reason, EmptyReason::NoAudio);
  EXPECT_EQ(no_audio->segments_json, "[]");
  EXPECT_EQ(no_audio->model, "large-v3-turbo");

  auto silence = run(request(quiet));
  ASSERT_TRUE(silence) << silence.error();
  EXPECT_EQ(silence->empty_reason, EmptyReason::Silence);
  EXPECT_TRUE(cache_.resident().empty());
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_TRUE(lines[0].starts_with("[whisper] item: no audio samples decoded (")) << lines[0];
  EXPECT_EQ(lines[1], "[vad] item: detecting speech in 3s of audio\n");
  EXPECT_TRUE(lines[2].starts_with("[vad] item: 0 speech region(s) (")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("[whisper] item: Silence, empty transcript saved without running whisper (")) << lines[3];

  // With the language known, what is readied while ffmpeg starts loads no model either.
  auto known = request(quiet);
  known.language = "en";
  auto silence_in_english = run(known);
  ASSERT_TRUE(silence_in_english) << silence_in_english.error();
  EXPECT_EQ(silence_in_english->empty_reason, EmptyReason::Silence);
  EXPECT_TRUE(cache_.resident().empty());
}

TEST_F(Pipeline, ChunksAreCutAtSilencesOfThirtySeconds) {
  auto speech = decode_audio_16k_mono(fixture("speech_16k.wav"));
  ASSERT_TRUE(speech);
  std::vector<float> samples = *speech;
  samples.insert(samples.end(), 31 * 16000, 0.0F);
  samples.insert(samples.end(), speech->begin(), speech->end());

  auto regions = detect_speech_regions(samples, fixture("ggml-silero-v5.bin"));
  ASSERT_TRUE(regions) << regions.error();
  const auto spans = speech_spans();
  ASSERT_FALSE(regions->empty());
  EXPECT_NEAR(regions->front().start_ms, spans.front().first * 1000, 300);

  const auto copy_ms = static_cast<std::int64_t>(speech->size()) / 16 + 31'000;
  auto chunks = merge_regions_into_chunks(*regions, static_cast<std::int64_t>(samples.size()) / 16);
  ASSERT_EQ(chunks.size(), 2U);
  EXPECT_NEAR(chunks[0].start_ms, spans.front().first * 1000, 300);
  EXPECT_NEAR(chunks[0].end_ms, spans.back().second * 1000, 300);
  EXPECT_NEAR(chunks[1].start_ms, copy_ms + spans.front().first * 1000, 300);
  EXPECT_NEAR(chunks[1].end_ms, copy_ms + spans.back().second * 1000, 300);

  EXPECT_EQ(detect_speech_regions(samples, dir_.path() / "missing.bin").error(),
            "vad model load failed: Whisper returned a null pointer.");
}

// Fed in blocks with the network's state carried across, the detection gives what the library's
// own single pass over the whole audio gives, whatever the block size.
TEST_F(Pipeline, BlockwiseSpeechDetectionMatchesTheLibrarysSinglePass) {
  auto speech = decode_audio_16k_mono(fixture("speech_16k.wav"));
  ASSERT_TRUE(speech);
  std::vector<float> samples = *speech;
  samples.insert(samples.end(), 5 * 16000 + 100, 0.0F);  // a silence, and a last window cut short
  samples.insert(samples.end(), speech->begin(), speech->end());

  silence_whisper_logs();
  whisper_vad_context_params context_params = whisper_vad_default_context_params();
  context_params.n_threads = 1;
  context_params.use_gpu = false;
  std::unique_ptr<whisper_vad_context, decltype(&whisper_vad_free)> vad(
      whisper_vad_init_from_file_with_params(fixture("ggml-silero-v5.bin").c_str(), context_params), whisper_vad_free);
  ASSERT_TRUE(vad);
  whisper_vad_params params = whisper_vad_default_params();
  params.threshold = 0.5F;
  params.min_speech_duration_ms = 250;
  params.min_silence_duration_ms = 100;
  params.max_speech_duration_s = FLT_MAX;
  params.speech_pad_ms = 30;
  std::unique_ptr<whisper_vad_segments, decltype(&whisper_vad_free_segments)> segments(
      whisper_vad_segments_from_samples(vad.get(), params, samples.data(), static_cast<int>(samples.size())),
      whisper_vad_free_segments);
  ASSERT_TRUE(segments);
  const std::vector<float> single_pass(whisper_vad_probs(vad.get()), whisper_vad_probs(vad.get()) + whisper_vad_n_probs(vad.get()));
  std::vector<Span> expected;
  for (int i = 0; i < whisper_vad_segments_n_segments(segments.get()); ++i) {
    expected.push_back({std::llround(whisper_vad_segments_get_segment_t0(segments.get(), i) * 10.0),
                        std::llround(whisper_vad_segments_get_segment_t1(segments.get(), i) * 10.0)});
  }
  ASSERT_GE(expected.size(), 2U);

  for (int block : {1, 7, 256, 1 << 20}) {
    SCOPED_TRACE(block);
    auto probabilities = speech_probabilities(samples, fixture("ggml-silero-v5.bin"), {.windows_per_block = block});
    ASSERT_TRUE(probabilities) << probabilities.error();
    EXPECT_EQ(*probabilities, single_pass);
    auto regions = detect_speech_regions(samples, fixture("ggml-silero-v5.bin"), {.windows_per_block = block});
    ASSERT_TRUE(regions) << regions.error();
    EXPECT_EQ(*regions, expected);
  }

  // Fed while the audio arrives, in pieces that cut windows anywhere (a pipe read is 32768
  // samples): the same pass.
  for (std::size_t piece : {std::size_t{1000}, std::size_t{32768}, std::size_t{100'003}}) {
    SCOPED_TRACE(piece);
    SpeechDetector detector(fixture("ggml-silero-v5.bin"), {.windows_per_block = 7});
    for (std::size_t end = piece; end < samples.size(); end += piece) {
      detector.feed(std::span<const float>(samples).first(end));
    }
    auto probabilities = detector.finish(samples);
    ASSERT_TRUE(probabilities) << probabilities.error();
    EXPECT_EQ(*probabilities, single_pass);
  }
}

// Whatever comes after, the chunks settled from the first windows are the first chunks of the
// whole audio: checked at every window of sequences made of speech, short blips, and silences
// around the 30 s that split chunks.
TEST(SettledChunks, AreAlwaysTheFirstChunksOfTheWholeAudio) {
  constexpr std::size_t kWindowsPerSecond = 16000 / kVadWindowSamples;  // 31.25, rounded down
  std::mt19937 random(7);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::vector<float> probabilities;
    const auto append = [&](std::size_t windows, float low, float high) {
      std::uniform_real_distribution<float> p(low, high);
      for (std::size_t i = 0; i < windows; ++i) probabilities.push_back(p(random));
    };
    while (probabilities.size() < 240 * kWindowsPerSecond) {
      switch (std::uniform_int_distribution<int>(0, 5)(random)) {
        case 0: append(std::uniform_int_distribution<std::size_t>(10, 400)(random), 0.5F, 1.0F); break;  // speech
        case 1: append(std::uniform_int_distribution<std::size_t>(1, 9)(random), 0.5F, 1.0F); break;     // a blip
        case 2: append(std::uniform_int_distribution<std::size_t>(1, 12)(random), 0.0F, 0.5F); break;    // a pause
        case 3: append(std::uniform_int_distribution<std::size_t>(28, 33)(random) * 31 +
                           std::uniform_int_distribution<std::size_t>(0, 31)(random), 0.0F, 0.34F); break;  // near 30 s
        case 4: append(std::uniform_int_distribution<std::size_t>(900, 1400)(random), 0.0F, 0.34F); break;
        default: append(std::uniform_int_distribution<std::size_t>(1, 40)(random), 0.3F, 0.6F); break;  // unsure
      }
    }
    const auto whole_ms = static_cast<std::int64_t>(probabilities.size()) * kVadWindowSamples / 16;
    const auto whole = merge_regions_into_chunks(regions_from_probabilities(probabilities), whole_ms);
    std::size_t most = 0;
    for (std::size_t n = 0; n <= probabilities.size(); ++n) {
      const auto settled = settled_chunks(std::span<const float>(probabilities).first(n));
      ASSERT_LE(settled.size(), whole.size()) << "after " << n << " windows";
      ASSERT_TRUE(std::equal(settled.begin(), settled.end(), whole.begin())) << "after " << n << " windows";
      ASSERT_GE(settled.size(), most) << "a settled chunk came undone after " << n << " windows";
      most = settled.size();
    }
    // Every chunk followed by a long enough silence settled before the end.
    if (whole.size() > 1) {
      EXPECT_GE(most, 1U);
    }
  }
}

// With the language known the decoding starts while detection still runs over the rest: on the
// first chunk once some seconds of silence follow its speech, before the chunk is settled; kept
// when no speech joins the chunk, dropped (and the grown chunk decoded again) when speech
// resumes within the gap; later chunks as they settle. Either way the transcript is that of
// decoding the finished chunk list, and the progress only rises.
TEST_F(Pipeline, EarlyDecodingOfAnUnsettledFirstChunkIsKeptOrDropped) {
  struct Case {
    std::string name;
    std::vector<double> parts;  // seconds of silence, 0: the speech recording
    std::size_t chunks;
    bool dropped;
  };
  const std::vector<Case> cases = {
      // Too little audio after the speech for the chunk to settle before detection ends.
      {"kept", {0, 12}, 1, false},
      // Speech again 12 s later grows the first chunk; 40 s on, the grown chunk settles.
      {"dropped", {0, 12, 0, 40, 0}, 2, true},
      // Three chunks, the first two settled while ffmpeg is still decoding.
      {"three", {0, 40, 0, 35, 0}, 3, false},
  };
  const auto speech = fixture("speech_16k.wav").string();
  auto context = cache_.context_for(fixture("ggml-random-tiny.bin"));
  ASSERT_TRUE(context) << context.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir_.path() / (c.name + ".wav");
    std::vector<std::string> args;
    std::string inputs;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      if (c.parts[i] == 0) {
        args.insert(args.end(), {"-i", speech});
      } else {
        args.insert(args.end(), {"-f", "lavfi", "-t", std::to_string(c.parts[i]), "-i", "anullsrc=r=16000:cl=mono"});
      }
      inputs += "[" + std::to_string(i) + ":a]";
    }
    args.insert(args.end(), {"-filter_complex", inputs + "concat=n=" + std::to_string(c.parts.size()) + ":v=0:a=1",
                             "-ar", "16000", "-ac", "1", file.string()});
    run_ffmpeg(args);

    auto samples = decode_audio_16k_mono(file, {.filter = std::string(kSpeechPrefilter)});
    ASSERT_TRUE(samples);
    auto regions = detect_speech_regions(*samples, fixture("ggml-silero-v5.bin"));
    ASSERT_TRUE(regions) << regions.error();
    const auto chunks = merge_regions_into_chunks(*regions, static_cast<std::int64_t>(samples->size()) / 16);
    ASSERT_EQ(chunks.size(), c.chunks);
    auto waited = run_whisper_inference(context->get(), {.samples = *samples, .chunks = chunks, .language = "en"});
    ASSERT_TRUE(waited) << waited.error();
    const auto expected = keep_segments_in_speech(std::move(waited->segments), *regions);

    std::vector<int> progress;
    std::mutex mutex;
    auto r = request(file);
    r.language = "en";
    r.progress_media_id = "m1";
    testing::LogCapture logs;
    auto result = run(r, [&](const std::string& event, const nlohmann::json& payload) {
      std::lock_guard lock(mutex);
      if (event == "transcribe:progress") progress.push_back(payload["pct"].get<int>());
    });
    ASSERT_TRUE(result) << result.error();
    const auto lines = logs.texts();
    const auto drops = std::count(lines.begin(), lines.end(),
                                  "[whisper] item: speech resumed after the first chunk, its early decoding dropped");
    EXPECT_EQ(drops, c.dropped ? 1 : 0);
    EXPECT_EQ(result->routing_seconds, 0.0F) << "the decoding did not start before the detection ended";
    {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
      EXPECT_TRUE(!progress.empty() && progress.back() == 100);
    }
    if (result->empty_reason) {
      // Random weights may say nothing over the speech, or garbage the quality gate drops.
      EXPECT_EQ(result->empty_reason, EmptyReason::SpeechButNoTranscript);
      EXPECT_TRUE(expected.empty() || transcript_qa_gate(expected, std::nullopt, true));
      continue;
    }
    auto segments = nlohmann::json::parse(result->segments_json);
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(segments[i]["startMs"].get<std::int64_t>(), expected[i].start_ms) << i;
      EXPECT_EQ(segments[i]["endMs"].get<std::int64_t>(), expected[i].end_ms) << i;
      EXPECT_EQ(segments[i]["text"].get<std::string>(), expected[i].text) << i;
    }
  }
}

TEST_F(Pipeline, SpeechDetectionStopsOnRequest) {
  const std::vector<float> ten_minutes(10 * 60 * kSampleRate, 0.0F);
  std::stop_source before;
  before.request_stop();
  EXPECT_EQ(detect_speech_regions(ten_minutes, fixture("ggml-silero-v5.bin"), {.cancel = before.get_token()}).error(),
            "cancelled");

  // Asked while it runs: the detection ends at the next block instead of finishing the file.
  std::stop_source during;
  auto detection = std::async(std::launch::async, [&] {
    auto regions = detect_speech_regions(ten_minutes, fixture("ggml-silero-v5.bin"), {.cancel = during.get_token()});
    return regions ? std::string("finished") : regions.error();
  });
  during.request_stop();
  ASSERT_EQ(detection.wait_for(testing::scaled(std::chrono::seconds(5))), std::future_status::ready);
  EXPECT_EQ(detection.get(), "cancelled");
}

TEST_F(Pipeline, TranscribesTheSpeechRecordingWithTimingsAndProgress) {
  std::vector<int> progress;
  std::mutex mutex;
  auto r = request(fixture("speech_16k.wav"));
  r.progress_media_id = "m1";
  r.language = "en";
  auto result = run(r, [&](const std::string& name, const nlohmann::json& payload) {
    std::lock_guard lock(mutex);
    if (name == "transcribe:progress") progress.push_back(payload["pct"].get<int>());
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->model, "large-v3-turbo");
  if (result->empty_reason) {
    // Random weights may say nothing over the speech; then the run says why.
    EXPECT_EQ(result->empty_reason, EmptyReason::SpeechButNoTranscript);
  } else {
    EXPECT_EQ(result->lang, "en");
    EXPECT_EQ(result->lang_flagged, std::nullopt);
    EXPECT_GT(result->segment_count, 0U);
    EXPECT_GT(result->decode_seconds, 0.0F);
    EXPECT_GT(result->total_seconds, result->decode_seconds);
    EXPECT_NEAR(result->decode_seconds + result->vad_seconds + result->routing_seconds + result->inference_seconds,
                result->total_seconds, 1e-3);
    auto segments = nlohmann::json::parse(result->segments_json);
    EXPECT_EQ(segments.size(), result->segment_count);
  }
  EXPECT_EQ(cache_.resident(), std::vector<std::string>{fixture("ggml-random-tiny.bin").string()});
  std::lock_guard lock(mutex);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

// A run leaves an ffmpeg started for the next, which takes it and hears the same.
TEST_F(Pipeline, ARunStartsTheNextRunsDecode) {
  StandbyDecoder standby;
  auto r = request(fixture("speech_16k.wav"));
  r.language = "en";
  auto first = run(r, {}, &standby);
  ASSERT_TRUE(first) << first.error();
  standby.settle();
  EXPECT_EQ(standby.handed_over(), 0U);
  auto second = run(r, {}, &standby);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(standby.handed_over(), 1U);
  EXPECT_EQ(second->segments_json, first->segments_json);
  EXPECT_EQ(second->empty_reason, first->empty_reason);
}

std::size_t process_threads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A joined thread's task can stay listed for a moment while the kernel finishes its exit (longer
// on a busy machine), so a count is read once the threads that are leaving have left.
std::size_t process_threads_settled(std::size_t at_most) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t count = process_threads();
  while (count > at_most && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    count = process_threads();
  }
  return count;
}

// A chunk is decoded from its own samples and its segments are placed at the chunk's start: the
// speech decoded alone and the same speech after 40 s of other sound give the same segments,
// shifted by those 40 s.
TEST_F(Pipeline, ChunkSegmentsKeepTheirPlaceInTheAudio) {
  auto speech = decode_audio_16k_mono(fixture("speech_16k.wav"));
  ASSERT_TRUE(speech);
  auto context = cache_.context_for(fixture("ggml-random-tiny.bin"));
  ASSERT_TRUE(context) << context.error();
  auto alone = run_whisper_inference(context->get(), {.samples = *speech, .language = "en"});
  ASSERT_TRUE(alone) << alone.error();
  if (alone->segments.empty()) GTEST_SKIP() << "the random-weight model said nothing over the speech";

  constexpr std::int64_t kLeadMs = 40'000;
  std::vector<float> samples(kLeadMs * 16);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2F * std::sin(static_cast<float>(i) * 0.05F);
  samples.insert(samples.end(), speech->begin(), speech->end());
  const std::int64_t end_ms = static_cast<std::int64_t>(samples.size()) / 16;
  auto placed = run_whisper_inference(context->get(), {.samples = samples,
                                                       .chunks = std::vector<Span>{{kLeadMs, end_ms}},
                                                       .language = "en"});
  ASSERT_TRUE(placed) << placed.error();
  ASSERT_EQ(placed->segments.size(), alone->segments.size());
  for (std::size_t i = 0; i < alone->segments.size(); ++i) {
    EXPECT_EQ(placed->segments[i].start_ms, alone->segments[i].start_ms + kLeadMs) << i;
    EXPECT_EQ(placed->segments[i].end_ms, alone->segments[i].end_ms + kLeadMs) << i;
    EXPECT_EQ(placed->segments[i].text, alone->segments[i].text) << i;
  }
}

// The language vote and the decoding leave no OpenMP workers parked on the calling thread or
// anywhere else: parked workers make every later multi-threaded run in the process sleep at
// each of its barriers.
TEST_F(Pipeline, ARunLeavesNoWorkersBehind) {
  auto r = request(fixture("speech_16k.wav"));  // no language: the vote runs too
  // The first run starts what stays for the process (the model's sweep, the compute thread); on
  // a thread of its own, so whatever it parked there goes with the thread.
  pid_t first_tid = 0;
  std::thread first([&] {
    first_tid = gettid();
    EXPECT_TRUE(run(r));
  });
  first.join();
  const auto first_task = std::filesystem::path("/proc/self/task") / std::to_string(first_tid);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(first_task) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::size_t before = process_threads();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(run(r));
    EXPECT_LE(process_threads_settled(before), before) << "round " << round;
  }
}

TEST_F(Pipeline, CancelStopsTheRun) {
  std::stop_source stop;
  stop.request_stop();
  auto r = request(fixture("speech_16k.wav"));
  r.cancel = stop.get_token();
  auto before = run(r);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "cancelled");

  // Cancelled while the decoder runs: the abort callback stops it and the run says "cancelled".
  std::stop_source during;
  r.cancel = during.get_token();
  r.progress_media_id = "m1";
  r.language = "en";
  auto result = run(r, [&](const std::string&, const nlohmann::json&) { during.request_stop(); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled");
}

}  // namespace
}  // namespace quorvane::transcribe
