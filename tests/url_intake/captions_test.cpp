// Caption tracks from outside: the WebVTT reader, its timestamps (hostile ones included) and
// the rolling-caption clean-up.
#include "url_intake/captions.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quorvane::url_intake {
namespace {

TEST(CaptionsTest, TimestampTable) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> ms;
  };
  const Case cases[] = {
      {"00:01.500", 1'500},
      {"01:02:03,4", 3'723'400},
      {" 00:00:05.05 ", 5'050},
      {"00:00:05.1234", 5'123},
      {"00:07", 7'000},
      {"00:00:07.", 7'000},
      {"00:xx:07.250", 7'250},  // a field that is not a number counts as 0
      {"1:2:3:4", 0},           // four fields
      {"", 0},
      {"12", 0},
      // Hostile values: a sign or more than fits marks the timestamp unreadable.
      {"-01:00:00.000", std::nullopt},
      {"00:+5:00.000", std::nullopt},
      {"00:00:-1.000", std::nullopt},
      {"9999999999999:00:00.000", std::nullopt},
      {"99999999999999999999:00.000", std::nullopt},
      {"5124095576030431:00:00.000", std::nullopt},  // fits as hours, not as milliseconds
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_vtt_timestamp(c.text), c.ms) << c.text;
    EXPECT_EQ(parse_vtt_timestamp(c.text), c.ms.value_or(0)) << c.text;
  }
}

TEST(CaptionsTest, ReaderSkipsHeadersNotesAndMarkupAndDropsUnreadableCues) {
  const std::string vtt =
      "WEBVTT\r\nKind: captions\r\nLanguage: en\r\n\r\n"
      "NOTE this block\rspans lines\r\n\r\n"
      "1\n00:01.500 --> 00:03.000 align:start position:0%\n<c.colorE5E5E5>hello</c> <00:00:01.000><c>world</c>\n"
      "second line\n\n"
      "00:00:04.000 --> 00:00:05.000\n<00:00:04.100><c></c>\n\n"
      "00:00:06.000 --> -00:00:07.000\nhostile end\n\n"
      "9999999999999:00:00.000 --> 00:00:09.000\nhostile start\n\n"
      "00:00:10.000 -->\nno end & more\n";
  const std::vector<CaptionCue> expected = {
      {"hello world second line", 1'500, 3'000},
      {"no end & more", 10'000, 0},
  };
  EXPECT_EQ(parse_vtt(vtt), expected);
  EXPECT_TRUE(parse_vtt("WEBVTT\nKind: captions\n").empty());
}

std::vector<CaptionCue> cues_of(std::initializer_list<const char*> texts) {
  std::vector<CaptionCue> cues;
  std::uint64_t t = 0;
  for (const char* text : texts) {
    cues.push_back({text, t, t + 1000});
    t += 1000;
  }
  return cues;
}

std::vector<std::string> texts_of(const std::vector<CaptionCue>& cues) {
  std::vector<std::string> out;
  for (const auto& cue : cues) out.push_back(cue.text);
  return out;
}

TEST(CaptionsTest, RollingCaptionsLoseTheirRepeatedWords) {
  struct Case {
    std::vector<CaptionCue> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {cues_of({"a b", "a b c", "a b c d", "e f", "e f g"}), {"a b", "c", "d", "e f", "g"}},
      // Three cues are never touched.
      {cues_of({"a", "a b", "a b c"}), {"a", "a b", "a b c"}},
      // Below a quarter of extensions: unchanged.
      {cues_of({"one two", "three four", "five six", "seven", "seven eight", "nine"}),
       {"one two", "three four", "five six", "seven", "seven eight", "nine"}},
      // Only the tail repeated: dropped.
      {cues_of({"a b", "a b c", "a b c d", "c d", "x"}), {"a b", "c", "d", "x"}},
      // A partial overlap of the same length and an exact repeat: kept whole; case and punctuation
      // do not count.
      {cues_of({"a b", "a b c", "a b c d", "c d e f", "c d e f", "Hello,", "hello world"}),
       {"a b", "c", "d", "c d e f", "c d e f", "Hello,", "world"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts_of(clean_caption_segments(c.in)), c.out);
  auto cleaned = clean_caption_segments(cues_of({"a b", "a b c", "a b c d", "e f", "e f g"}));
  EXPECT_EQ(cleaned[2].start_ms, 2000u) << "an emitted cue keeps its own times";
}

}  // namespace
}  // namespace quorvane::url_intake
