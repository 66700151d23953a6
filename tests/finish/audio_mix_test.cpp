#include <gtest/gtest.h>

#include <fstream>

#include "finish/audio_mix.hpp"
#include "finish/finish_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace quorvane::finish;

TEST(ConcatList, QuotesApostrophesSoAnyNameSurvives) {
  EXPECT_EQ(concat_list_text({"/w/O'Brien/a.mp4", "/w/b (part 2).mp4"}),
            "file '/w/O'\\''Brien/a.mp4'\nfile '/w/b (part 2).mp4'\n");
  EXPECT_EQ(concat_list_text({}), "");
}

TEST(LoudnessSummary, TakesTheLastIntegratedAndPeakValues) {
  const std::string log =
      "[Parsed_ebur128_0 @ 0x1] t: 0.1 TARGET:-23 LUFS M: -20.0 S:-120.7 I: -19.5 LUFS LRA: 0.0 LU\n"
      "[Parsed_ebur128_0 @ 0x1] Summary:\n"
      "  Integrated loudness:\n"
      "    I:         -20.4 LUFS\n"
      "    Threshold: -30.6 LUFS\n"
      "  True peak:\n"
      "    Peak:       -3.1 dBFS\n";
  auto loudness = parse_loudness_summary(log);
  ASSERT_TRUE(loudness);
  EXPECT_DOUBLE_EQ(loudness->integrated_lufs, -20.4);
  EXPECT_DOUBLE_EQ(loudness->true_peak_dbfs, -3.1);
  EXPECT_FALSE(parse_loudness_summary("    I:         -20.4 LUFS\n"));
  EXPECT_FALSE(parse_loudness_summary("    I: n/a LUFS\n    Peak: -1 dBFS\n"));
}

TEST(QuietBranchGain, FollowsTheGainRules) {
  const auto no_check = QuietBranchProbe{.correlation = [] { return std::optional<double>(); },
                                         .compressed = [] { return std::optional<Loudness>(); }};
  // -38 against -20 with a quiet peak of -30: gap 18, peak + gap = -12, so no compressor.
  EXPECT_EQ(quiet_branch_gain(-38, -30, -20, no_check), (Branch{18, false}));
  // The same two channels carrying one signal are left alone.
  const auto correlated = QuietBranchProbe{.correlation = [] { return std::optional<double>(0.6); }};
  EXPECT_EQ(quiet_branch_gain(-38, -30, -20, correlated), (Branch{0, false}));
  // Below the silence floor nothing is boosted; 0.05 LU apart nothing is measured.
  bool probed = false;
  const auto watching = QuietBranchProbe{.correlation = [&] { probed = true; return std::optional<double>(0.0); }};
  EXPECT_EQ(quiet_branch_gain(-60, -40, -20, watching), (Branch{0, false}));
  EXPECT_NEAR(quiet_branch_gain(-20.05, -30, -20, watching)->gain_db, 0.05, 1e-9);
  EXPECT_FALSE(probed);
  EXPECT_EQ(quiet_branch_gain(-34, -16, -20, no_check), (Branch{14, false}));
  // A hot quiet branch goes through the compressor, then gets what its new measurement allows.
  const auto compressed = QuietBranchProbe{.compressed = [] { return std::optional<Loudness>({-30, -6}); }};
  EXPECT_EQ(quiet_branch_gain(-32, -2, -20, compressed), (Branch{8, true}));
  // Without that measurement the whole balancing gives up.
  EXPECT_FALSE(quiet_branch_gain(-32, -2, -20, no_check));
}

TEST(MixGraphs, TextsAsFfmpegReadsThem) {
  EXPECT_EQ(stereo_channel_graph({}, {}, 0),
            "channelsplit=channel_layout=stereo[cl][cr];[cl][cr]amix=inputs=2:duration=longest:normalize=0");
  EXPECT_EQ(stereo_channel_graph({}, {18, false}, 12),
            "channelsplit=channel_layout=stereo[cl][cr];[cr]volume=18.0dB[br];"
            "[cl][br]amix=inputs=2:duration=longest:normalize=0,volume=12.0dB");
  EXPECT_EQ(two_stream_graph({0.05, true}, {}, -0.04),
            "[0:a:0]acompressor=threshold=0.1:ratio=6:attack=5:release=250:makeup=1[s0];"
            "[s0][0:a:1]amix=inputs=2:duration=longest:normalize=0");
  EXPECT_EQ(two_input_graph({}, {}, 0, 0.0004), "[0:a:0][1:a:0]amix=inputs=2:duration=longest:normalize=0");
  EXPECT_EQ(two_input_graph({}, {}, 0, -0.25),
            "[0:a:0]adelay=250:all=1[d0];[d0][1:a:0]amix=inputs=2:duration=longest:normalize=0");
  EXPECT_EQ(two_input_graph({}, {3, false}, 0, 0.0125),
            "[1:a:0]volume=3.0dB[s1];[s1]adelay=13:all=1[d1];[0:a:0][d1]amix=inputs=2:duration=longest:normalize=0");
  EXPECT_EQ(centered_mono_filter({}, {}, 0),
            "channelsplit=channel_layout=stereo[cl][cr];[cl][cr]amix=inputs=2:duration=longest:normalize=0,"
            "alimiter=limit=0.98:level=disabled,aformat=channel_layouts=mono");
}

TEST(MixGraphs, OverallGainBringsTheMixToTheTarget) {
  EXPECT_DOUBLE_EQ(overall_mix_gain({-45, -10}), 12);  // 29, capped at 20, then 2 - (-10)
  EXPECT_DOUBLE_EQ(overall_mix_gain({-55, -10}), 0);   // silent
  EXPECT_DOUBLE_EQ(overall_mix_gain({-4, 0}), -12);    // a cut ignores the peak
  EXPECT_DOUBLE_EQ(overall_mix_gain({-46, -40}), 20);
}

TEST(Envelope, CorrelatesOneSignalAndNotNoise) {
  std::vector<float> tone(8000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>((i / 800) % 2) * 0.5f;
  EXPECT_EQ(rms_envelope(std::vector<float>(159, 1.f)).size(), 0u);
  EXPECT_EQ(rms_envelope(tone).size(), (8000u - 160) / 80 + 1);
  std::vector<float> quieter = tone;
  for (auto& s : quieter) s *= 0.1f;
  EXPECT_NEAR(envelope_correlation(rms_envelope(tone), rms_envelope(quieter)), 1.0, 1e-9);
  EXPECT_EQ(envelope_correlation(rms_envelope(tone), rms_envelope(std::vector<float>(8000, 0.3f))), 0);
  EXPECT_EQ(envelope_correlation({}, rms_envelope(tone)), 0);
}

class MixMedia : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(MixMedia, ConcatJoinsSegmentsLosslesslyAndCleansUp) {
  const fs::path working = dir_ / "O'Brien";
  fs::create_directories(working);
  std::vector<fs::path> segments = {working / "Recording X.mp4", working / "Recording X (part 2).mp4"};
  make_segment(segments[0], 1.0, true);
  make_segment(segments[1], 2.0, true);
  auto joined = concat_segments(working, "Recording X", segments, "mp4");
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(*joined, working / "merged" / "Recording X.mp4");
  const Probed out = probe(*joined);
  EXPECT_NEAR(out.duration, 3.0, 0.2);
  EXPECT_EQ(out.streams, (std::vector<std::string>{"video", "audio"}));
  EXPECT_FALSE(fs::exists(working / "Recording X.concat.txt"));

  std::ofstream(working / "junk.mp4") << "not a movie";
  auto failed = concat_segments(working, "Recording Y", {working / "junk.mp4"}, "mp4");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "segment concat failed or produced no moov");
  EXPECT_FALSE(fs::exists(working / "Recording Y.concat.txt"));
  EXPECT_FALSE(fs::exists(working / "merged" / "Recording Y.mp4"));
}

TEST_F(MixMedia, StereoMicWithAQuietChannelIsBalancedToMono) {
  const fs::path mic = dir_ / "mic.mp4";
  // Speech-like bursts on the left, the same 30 dB quieter on the right would correlate; a
  // different rhythm on the right does not.
  make_media({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=15", "-f", "lavfi", "-i",
              "aevalsrc=exprs='0.5*sin(2*PI*300*t)*gt(sin(2*PI*2*t),0)|0.02*sin(2*PI*500*t)*gt(sin(2*PI*3.3*t),0)':"
              "sample_rate=48000",
              "-t", "3", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", mic.string()});
  auto filter = mic_center_filter(mic);
  ASSERT_TRUE(filter);
  EXPECT_NE(filter->find("[cr]volume="), std::string::npos) << *filter;
  EXPECT_TRUE(filter->ends_with(",alimiter=limit=0.98:level=disabled,aformat=channel_layouts=mono")) << *filter;

  LogCapture log;
  downmix_mic_audio(mic);
  EXPECT_EQ(probe(mic).audio_channels, 1);
  EXPECT_EQ(probe(mic).streams, (std::vector<std::string>{"video", "audio"}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[quorvane] mic audio downmixed to mono\n"});
  EXPECT_FALSE(fs::exists(dir_ / "mic.mono.mp4"));

  // Mono already: untouched, no log.
  const auto before = fs::last_write_time(mic);
  downmix_mic_audio(mic);
  EXPECT_EQ(fs::last_write_time(mic), before);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_FALSE(mic_center_filter(mic));
}

}  // namespace
}  // namespace quorvane::testing
