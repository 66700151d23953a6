// The cloud speech-to-text exchange without a network: WAV bytes, windows, reply reading, the
// segment conversion, readiness and the model label.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "transcribe/cloud_stt.hpp"

namespace quorvane::transcribe {
namespace {

std::int16_t sample_at(const std::string& wav, std::size_t index) {
  std::int16_t value = 0;
  std::memcpy(&value, wav.data() + 44 + index * 2, 2);
  return value;
}

std::uint32_t u32_at(const std::string& wav, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, wav.data() + offset, 4);
  return value;
}

TEST(CloudSttTest, WavIsSixteenBitMonoWithClampedRoundedSamples) {
  const float samples[] = {1.5f, -1.0f, 0.5f, -0.5f, std::numeric_limits<float>::quiet_NaN(), 0.0f};
  const std::string wav = encode_wav_pcm16(samples);
  ASSERT_EQ(wav.size(), 44u + 12u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(wav, 4), 36u + 12u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(u32_at(wav, 24), 16000u);
  EXPECT_EQ(u32_at(wav, 28), 32000u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32_at(wav, 40), 12u);
  const std::int16_t expected[] = {32767, -32767, 16384, -16384, 0, 0};  // 16383.5 rounds away from zero
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(sample_at(wav, i), expected[i]) << i;
}

TEST(CloudSttTest, WindowsAreSixHundredSecondsFromTheStart) {
  const std::size_t rate = kCloudSampleRate;
  const auto windows = cloud_windows(25 * 60 * rate);
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[1].first, 600 * rate);
  EXPECT_EQ(windows[1].last, 1200 * rate);
  EXPECT_EQ(windows[1].start_seconds, 600.0);
  EXPECT_EQ(windows[2].last, 1500 * rate);
  EXPECT_TRUE(cloud_windows(0).empty());
  ASSERT_EQ(cloud_windows(1).size(), 1u);
  EXPECT_EQ(cloud_windows(600 * rate).size(), 1u);
}

TEST(CloudSttTest, RepliesAreReadStrictlyAndOnlyBadJsonIsAnError) {
  struct Case {
    std::string body;
    std::vector<std::tuple<std::string, double, double>> segments;
  };
  const Case cases[] = {
      {R"({"segments":[{"start":3,"end":4.5,"text":" Hi "},{"start":1,"end":null,"text":"x"},{"start":1,"end":2,"text":"  "},{"start":1,"end":2,"text":5},7]})",
       {{" Hi ", 3.0, 4.5}}},
      {R"({"segments":[],"text":"ignored","duration":3})", {}},
      {R"({"text":"whole","duration":12.5})", {{"whole", 0.0, 12.5}}},
      {R"({"text":"whole"})", {{"whole", 0.0, 0.0}}},
      {R"({"text":"whole","duration":-1})", {{"whole", 0.0, 0.0}}},
      {R"({"text":"   "})", {}},
      {R"(["not","an","object"])", {}},
  };
  for (const auto& c : cases) {
    auto segments = parse_transcription_reply(c.body, "key");
    ASSERT_TRUE(segments) << c.body;
    std::vector<std::tuple<std::string, double, double>> got;
    for (const auto& s : *segments) got.emplace_back(s.text, s.start, s.end);
    EXPECT_EQ(got, c.segments) << c.body;
  }
  auto bad = parse_transcription_reply("<html>key</html>", "key");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("could not read the provider response: ")) << bad.error();
  EXPECT_EQ(bad.error().find("key"), std::string::npos);
}

TEST(CloudSttTest, SegmentsKeepSpeechInMillisecondsAndCollapseRepeats) {
  const std::vector<CloudSegment> cloud = {
      {"[Music]", 0.0, 1.0},      {" Hello there ", 1.0004, 2.0006}, {"Again", 3.0, 2.0},
      {"again", 4.0, 5.0},        {"AGAIN", 5.0, 6.0},              {"(laughs)", 6.0, 7.0},
      {"late", -1.0, NAN},
  };
  const auto segs = cloud_segments_to_segs(cloud);
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[0].text, "Hello there");
  EXPECT_EQ(segs[0].start_ms, 1000);
  EXPECT_EQ(segs[0].end_ms, 2001);
  EXPECT_EQ(segs[1].end_ms, 3000);  // never before its start
  EXPECT_EQ(segs[2].text, "again");
  EXPECT_EQ(segs[3].text, "late");
  EXPECT_EQ(segs[3].start_ms, 0);
  EXPECT_EQ(segs[3].end_ms, 0);
}

TEST(CloudSttTest, ReadinessLooksAtTheKeyFirstAndTheLabelNamesTheModel) {
  core::SttConfig config;
  EXPECT_EQ(cloud_stt_readiness(config).kind, CloudReadiness::Kind::Local);
  config.backend = "cloud";
  EXPECT_EQ(cloud_stt_readiness(config).reason, "no API key is saved");
  config.cloud.apiKey = " k ";
  EXPECT_EQ(cloud_stt_readiness(config).reason, "no endpoint URL is saved");
  config.cloud.baseUrl = "https://stt.example.com";
  EXPECT_EQ(cloud_stt_readiness(config).kind, CloudReadiness::Kind::Ready);
  EXPECT_EQ(cloud_model_label(config), "cloud");
  config.cloud.model = " whisper-1 ";
  EXPECT_EQ(cloud_model_label(config), "cloud:whisper-1");
}

}  // namespace
}  // namespace quorvane::transcribe
