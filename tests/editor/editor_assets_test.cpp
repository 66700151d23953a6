// Silence detection and the editor's previews: the filter text and log pairing, real spans on a
// tone/gap/tone file, waveform peaks, filmstrips, their events, and rebuilding broken assets.
#include "editor/editor_assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stop_token>

#include "editor/silence_detection.hpp"
#include "editor_fixture.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using editor::SilenceSpan;

TEST(SilenceFilter, WritesTheFloorAndTheShortestLength) {
  const std::vector<std::tuple<std::optional<std::int32_t>, std::optional<std::uint64_t>, std::string>> cases = {
      {std::nullopt, std::nullopt, "silencedetect=noise=-30dB:d=0.6"},
      {std::nullopt, 1000, "silencedetect=noise=-30dB:d=1"},
      {std::nullopt, 250, "silencedetect=noise=-30dB:d=0.25"},
      {std::nullopt, 1500, "silencedetect=noise=-30dB:d=1.5"},
      {std::nullopt, 0, "silencedetect=noise=-30dB:d=0"},
      {-50, std::nullopt, "silencedetect=noise=-50dB:d=0.6"},
  };
  for (const auto& [noise, min_ms, filter] : cases) EXPECT_EQ(editor::silence_filter(noise, min_ms), filter);
}

TEST(ParseSilences, PairsStartsWithEnds) {
  struct Case {
    std::string log;
    std::optional<std::uint64_t> duration;
    std::vector<SilenceSpan> spans;
  };
  const Case cases[] = {
      {"[silencedetect @ 0x1] silence_start: 2.5004\n[silencedetect @ 0x1] silence_end: 4.0006 | silence_duration: 1.5\n",
       std::nullopt, {{2500, 4001}}},
      {"silence_start: -0.0125\r\nsilence_end: 1.2 | silence_duration: 1.2\r\n", std::nullopt, {{0, 1200}}},
      {"silence_start: 1\nsilence_start: 2\nsilence_end: 3\n", std::nullopt, {{2000, 3000}}},
      {"silence_end: 3\nsilence_start: 4\nsilence_end: 5", std::nullopt, {{4000, 5000}}},
      {"silence_start: 1.0001\nsilence_end: 1.0004\n", std::nullopt, {}},
      {"silence_start: 8\n", 10000, {{8000, 10000}}},
      {"silence_start: 8\n", std::nullopt, {}},
      {"silence_start: 8\n", 8000, {}},
      {"x silence_start: 1 silence_end: 2\nsilence_end: 3\n", std::nullopt, {{1000, 3000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(editor::parse_silences(c.log, c.duration), c.spans) << c.log;
  EXPECT_EQ(editor::silences_json({{1200, 2950}}).dump(), R"([{"startMs":1200,"endMs":2950}])");
}

TEST(WaveformPeaks, BucketSamplesTakingZeroIntoEveryBucket) {
  auto pcm = [](std::vector<std::int16_t> samples) {
    std::string out;
    for (auto s : samples) {
      out += static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF);
      out += static_cast<char>(static_cast<std::uint16_t>(s) >> 8);
    }
    return out;
  };
  using editor::WaveformPeak;
  EXPECT_EQ(editor::waveform_peaks(pcm({16384, 8192, -32768, -16384})),
            (std::vector<WaveformPeak>{{0.0f, 0.5f}, {0.0f, 0.25f}, {-1.0f, 0.0f}, {-0.5f, 0.0f}}));
  EXPECT_TRUE(editor::waveform_peaks("x").empty());
  EXPECT_EQ(editor::waveform_peaks(pcm({100, -100}) + "z").size(), 2u);

  const auto many = editor::waveform_peaks(pcm(std::vector<std::int16_t>(4001, 16384)));
  ASSERT_EQ(many.size(), 2000u);
  EXPECT_EQ(many.back(), (WaveformPeak{0.0f, 0.5f}));

  // Buckets of every length around the 16 lanes the peaks are read in, with the extremes at
  // their edges too, against the formula sample by sample.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> value(-32768, 32767);
  for (std::size_t n : {1u, 15u, 16u, 17u, 2000u, 2001u, 33'999u, 34'000u, 64'017u}) {
    std::vector<std::int16_t> samples(n);
    for (auto& s : samples) s = static_cast<std::int16_t>(value(random));
    samples.front() = -32768;
    samples.back() = 32767;
    const auto got = editor::waveform_peaks(pcm(samples));
    const std::uint64_t buckets = std::min<std::uint64_t>(n, 2000);
    ASSERT_EQ(got.size(), buckets) << n;
    for (std::uint64_t k = 0; k < buckets; ++k) {
      const std::uint64_t lo = k * n / buckets;
      const std::uint64_t hi = std::max((k + 1) * n / buckets, lo + 1);
      int low = 0;
      int high = 0;
      for (std::uint64_t i = lo; i < hi; ++i) {
        low = std::min<int>(low, samples[i]);
        high = std::max<int>(high, samples[i]);
      }
      ASSERT_EQ(got[k], (WaveformPeak{low / 32768.0f, high / 32768.0f})) << "n " << n << ", bucket " << k;
    }
  }

  EXPECT_EQ(editor::waveform_file_text({{-1.0f, 0.0f}, {-0.5f, 0.25f}}),
            R"({"v":1,"peaks":[{"min":-1.0,"max":0.0},{"min":-0.5,"max":0.25}]})");
}

TEST(FilmstripInterval, KeepsAboutAHundredAndTwentyFrames) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {90'000, 1}, {120'000, 1}, {121'000, 2}, {3'600'000, 30}, {1, 1}};
  for (const auto& [duration, seconds] : cases) EXPECT_EQ(editor::filmstrip_interval_seconds(duration), seconds);
}

TEST(FilmstripManifest, ReadsAnObjectInAnyOrderOrAPair) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"intervalMs":2000,"count":3,"other":1})", true}, {"[3,2000]", true},
      {R"({"count":3})", false},  {R"({"count":3,"count":4,"intervalMs":1})", false},
      {R"({"count":"3","intervalMs":1})", false}, {R"({"count":3,"intervalMs":1} x)", false},
  };
  for (const auto& [text, valid] : cases) {
    auto manifest = read_strict<editor::FilmstripManifest>(text);
    EXPECT_EQ(manifest.has_value(), valid) << text;
    if (valid) {
      EXPECT_EQ(*manifest, (editor::FilmstripManifest{3, 2000}));
    }
  }
}

class AssetsTest : public EditorTest {
 protected:
  std::uint32_t frames_in(const fs::path& folder) {
    std::uint32_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder)) n += entry.path().extension() == ".jpg";
    return n;
  }

  std::vector<std::string> asset_events() {
    std::vector<std::string> out;
    for (const auto& event : events("editor:assets-progress")) {
      out.push_back(event["kind"].get<std::string>() + " " + std::to_string(event["done"].get<int>()) + "/" +
                    std::to_string(event["total"].get<int>()));
    }
    return out;
  }
};

TEST_F(AssetsTest, AVideoGetsAWaveformAndAFilmstripOnceThenTheyAreReused) {
  const auto item = import("clip10.mp4", "Clip");
  auto assets = editor::prepare_editor_assets(app, store(), item.id);
  ASSERT_TRUE(assets) << assets.error();
  // One frame a second of the 10 s clip (ffmpeg may add one at the very end).
  const auto frames = frames_in(media_root_ / "filmstrips" / item.sha256);
  EXPECT_GE(frames, 10u);
  EXPECT_EQ(editor::editor_assets_json(*assets).dump(),
            R"({"waveform":"waveforms/)" + item.sha256 + R"(.json","filmstrip":{"count":)" + std::to_string(frames) +
                R"(,"intervalMs":1000}})");
  const std::string done = "filmstrip " + std::to_string(frames) + "/" + std::to_string(frames);
  EXPECT_EQ(asset_events(), (std::vector<std::string>{"waveform 0/1", "waveform 1/1", "filmstrip 0/1", done}));
  auto waveform = parse_strict([&] {
    std::ifstream in(media_root_ / *assets->waveform);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  ASSERT_TRUE(waveform);
  EXPECT_EQ((*waveform)["peaks"].size(), 2000u);
  EXPECT_TRUE(fs::exists(media_root_ / "filmstrips" / item.sha256 / "001.jpg"));

  auto again = editor::prepare_editor_assets(app, store(), item.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(editor::editor_assets_json(*again), editor::editor_assets_json(*assets));
  EXPECT_EQ(asset_events().size(), 4u);
}

TEST_F(AssetsTest, BrokenAssetsAreRebuiltWithoutStaleFrames) {
  const auto item = import("clip10.mp4", "Clip");
  const auto strip = media_root_ / "filmstrips" / item.sha256;
  fs::create_directories(strip);
  fs::create_directories(media_root_ / "waveforms");
  std::ofstream(media_root_ / "waveforms" / (item.sha256 + ".json")) << R"({"v":1,"pea)";
  std::ofstream(strip / "index.json") << "{";
  std::ofstream(strip / "099.jpg") << "stale frame of an earlier run";

  auto assets = editor::prepare_editor_assets(app, store(), item.id);
  ASSERT_TRUE(assets) << assets.error();
  ASSERT_TRUE(assets->waveform && assets->filmstrip);
  EXPECT_FALSE(fs::exists(strip / "099.jpg"));
  EXPECT_EQ(assets->filmstrip->count, frames_in(strip));
  EXPECT_LE(assets->filmstrip->count, 11u);
  EXPECT_EQ(asset_events().size(), 4u);
  // Nothing temporary is left beside the assets.
  for (const auto& folder : {media_root_ / "waveforms", media_root_ / "filmstrips"}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
      EXPECT_EQ(entry.path().filename().string().find("XXXXXX"), std::string::npos);
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(media_root_ / "waveforms"), fs::directory_iterator()), 1);
}

// Quitting stops ffmpeg in either step; nothing half-made is left to be taken for an asset.
TEST_F(AssetsTest, AStopEndsEitherStepWithoutLeavingAHalfMadeAsset) {
  const auto item = import("clip10.mp4", "Clip");
  std::stop_source quit;
  quit.request_stop();
  EXPECT_EQ(editor::prepare_editor_assets(app, store(), item.id, quit.get_token()).error(), "cancelled");
  EXPECT_FALSE(fs::exists(media_root_ / "waveforms" / (item.sha256 + ".json")));

  ASSERT_TRUE(editor::prepare_editor_assets(app, store(), item.id));
  fs::remove_all(media_root_ / "filmstrips");
  EXPECT_EQ(editor::prepare_editor_assets(app, store(), item.id, quit.get_token()).error(), "cancelled");
  ASSERT_TRUE(fs::exists(media_root_ / "filmstrips"));
  EXPECT_TRUE(fs::is_empty(media_root_ / "filmstrips")) << "no frames and no temporary folder";
}

TEST_F(AssetsTest, AVideoWithoutSoundHasNoWaveformButAFilmstripAndAnAudioItemNoFilmstrip) {
  const auto silent = import("b360.mp4", "Silent");
  auto assets = editor::prepare_editor_assets(app, store(), silent.id);
  ASSERT_TRUE(assets) << assets.error();
  EXPECT_FALSE(assets->waveform);
  ASSERT_TRUE(assets->filmstrip);
  EXPECT_EQ(assets->filmstrip->count, frames_in(media_root_ / "filmstrips" / silent.sha256));
  EXPECT_GE(assets->filmstrip->count, 3u);
  EXPECT_EQ(asset_events().size(), 4u);
  EXPECT_EQ(asset_events()[1], "waveform 1/1");
  EXPECT_EQ(editor::media_has_audio(store(), silent.id), false);

  const auto voice = import("voice.m4a", "Voice");
  auto audio = editor::prepare_editor_assets(app, store(), voice.id);
  ASSERT_TRUE(audio);
  EXPECT_TRUE(audio->waveform);
  EXPECT_FALSE(audio->filmstrip);
  EXPECT_EQ(editor::media_has_audio(store(), voice.id), true);
}

TEST_F(AssetsTest, AVideoWithoutADurationGetsNoFilmstripAndTrashedItemsAreNotFound) {
  const auto item = import("b360.mp4", "NoLength");
  exec("UPDATE media_items SET duration_ms = NULL WHERE id = '" + item.id + "'");
  auto assets = editor::prepare_editor_assets(app, store(), item.id);
  ASSERT_TRUE(assets);
  EXPECT_FALSE(assets->filmstrip);
  EXPECT_EQ(asset_events(), (std::vector<std::string>{"waveform 0/1", "waveform 1/1"}));

  exec("UPDATE media_items SET deleted_at = datetime('now') WHERE id = '" + item.id + "'");
  const std::string missing = "media item " + item.id + " not found";
  EXPECT_EQ(editor::prepare_editor_assets(app, store(), item.id).error(), missing);
  EXPECT_EQ(editor::media_has_audio(store(), item.id).error(), missing);
  EXPECT_EQ(editor::detect_silences(store(), item.id, std::nullopt, std::nullopt).error(), missing);
}

TEST_F(AssetsTest, SilencesOfATonePauseToneFile) {
  const auto item = import("tone_gap.wav", "Gaps");
  auto spans = editor::detect_silences(store(), item.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(spans) << spans.error();
  ASSERT_EQ(spans->size(), 1u);
  EXPECT_NEAR(static_cast<double>((*spans)[0].start_ms), 1000, 50);
  EXPECT_NEAR(static_cast<double>((*spans)[0].end_ms), 2500, 50);
  // A longer minimum than the pause finds nothing.
  auto none = editor::detect_silences(store(), item.id, std::nullopt, 2000);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(AssetsTest, SilencesAreEmptyOnlyForAFileWithoutSoundAndAFailedDecodeIsAnError) {
  const auto silent = import("b360.mp4", "Silent");
  auto none = editor::detect_silences(store(), silent.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  const auto broken = import("voice.m4a", "Broken");
  {
    std::ofstream(file_of(broken), std::ios::trunc) << "not audio any more";
  }
  auto failed = editor::detect_silences(store(), broken.id, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("ffmpeg silencedetect exited with status exit status: ")) << failed.error();
}

}  // namespace
}  // namespace quorvane::testing
