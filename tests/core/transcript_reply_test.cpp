/*
 * Checks the reply built from a stored transcript: which segments a time window keeps, which keys
 * each format yields, and how labeled lines are put together. Each test builds a Transcript in
 * memory from raw segment and speaker-name JSON, passes it to transcript_tool_reply with an
 * optional format and window, and inspects the ordered JSON that comes back. No store is involved,
 * so malformed stored JSON can be fed in directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/transcript_reply.hpp"

namespace quorvane::testing {
namespace {

using nlohmann::json;

// The stored text has odd spacing and matches none of the segments, so a test can tell whether a
// reply used it or rebuilt the text.
core::Transcript transcript(const std::string& segments, std::optional<std::string> names = std::nullopt) {
  core::Transcript t;
  t.id = "t";
  t.media_id = "m1";
  t.lang = "en";
  t.text = "  stored text, untouched \n";
  t.segments_json = segments;
  t.speaker_names_json = std::move(names);
  return t;
}

std::vector<std::string> texts(const nlohmann::ordered_json& reply) {
  std::vector<std::string> out;
  // A segment without text yields an empty string instead of throwing.
  for (const auto& segment : reply.at("segments")) out.push_back(segment.value("text", ""));
  return out;
}

TEST(TranscriptToolReply, WindowsKeepSegmentsThatTouchThem) {
  // Both bounds are inclusive, and a segment stays if any part of it touches the window. For
  // 5000..5000, "spans" (4000 to 6000) stays, "before" (ends at 4999) and "after" (starts at 5001)
  // go. A missing end counts as the start. The start of "huge" exceeds a signed 64-bit integer and
  // behaves like an early time, so only windows without a lower bound keep it. Kept segments stay
  // in stored order.
  const std::string segments =
      R"([{"startMs":4000,"endMs":6000,"text":"spans"},{"startMs":5000,"endMs":5000,"text":"point"},)"
      R"({"startMs":1000,"endMs":4999,"text":"before"},{"startMs":5001,"endMs":7000,"text":"after"},)"
      R"({"startMs":5000,"text":"no end"},{"startMs":4999,"text":"no end before"},)"
      R"({"startMs":1.5,"endMs":2,"text":"fraction start"},{"startMs":18446744073709551615,"text":"huge"}])";
  struct Case {
    std::optional<std::int64_t> start, end;
    std::vector<std::string> kept;
  } cases[] = {
      {5000, std::nullopt, {"spans", "point", "after", "no end"}},
      {std::nullopt, 5000, {"spans", "point", "before", "no end", "no end before", "fraction start", "huge"}},
      {5000, 5000, {"spans", "point", "no end"}},
      {std::nullopt, std::nullopt, {"spans", "point", "before", "after", "no end", "no end before", "fraction start", "huge"}},
      {100000, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto reply = core::transcript_tool_reply(transcript(segments), std::nullopt, core::TranscriptWindow{c.start, c.end});
    EXPECT_EQ(texts(reply), c.kept) << c.start.value_or(-1) << ".." << c.end.value_or(-1);
    // The total counts all stored segments, even when the window keeps none.
    EXPECT_EQ(reply["totalSegments"], 8);
    EXPECT_EQ(reply["window"]["startMs"], c.start ? json(*c.start) : json(nullptr));
    EXPECT_EQ(reply["window"]["endMs"], c.end ? json(*c.end) : json(nullptr));
  }
}

TEST(TranscriptToolReply, ShapesFollowTheFormatExactly) {
  auto t = transcript(R"([{"startMs":0,"text":" a "},{"startMs":10,"text":"b"},{"startMs":20}])", R"({"0":"Ann"})");
  // Format names are matched with case, so "Labeled" falls back to the segments shape. Without a
  // window the reply has no window or totalSegments key.
  struct Case {
    std::optional<std::string> format;
    std::vector<std::string> keys;
  } cases[] = {
      {std::nullopt, {"mediaId", "lang", "model", "speakerNames", "segments"}},
      {"segments", {"mediaId", "lang", "model", "speakerNames", "segments"}},
      {"Labeled", {"mediaId", "lang", "model", "speakerNames", "segments"}},
      {"text", {"mediaId", "lang", "model", "text"}},
      {"labeled", {"mediaId", "lang", "model", "text"}},
  };
  for (const auto& c : cases) {
    auto reply = core::transcript_tool_reply(t, c.format, std::nullopt);
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.items()) keys.push_back(key);
    EXPECT_EQ(keys, c.keys) << c.format.value_or("<none>");
    EXPECT_TRUE(reply["model"].is_null());
  }
  EXPECT_EQ(core::transcript_tool_reply(t, "text", std::nullopt)["text"], t.text);
  // Any window, even one with no bounds, makes the text be rebuilt from the segments: " a " is
  // trimmed, "b" is joined with a space, and the segment without text adds nothing. Without a
  // window the stored text is returned untouched.
  EXPECT_EQ(core::transcript_tool_reply(t, "text", core::TranscriptWindow{})["text"], "a b");
  EXPECT_EQ(core::transcript_tool_reply(t, std::nullopt, std::nullopt)["speakerNames"], json({{"0", "Ann"}}));

  // Unreadable stored JSON degrades to empty values.
  auto broken = transcript("{oops", "[1]");
  // The two fields fail differently: the segments do not parse at all, while "[1]" is valid JSON
  // but not an object.
  auto reply = core::transcript_tool_reply(broken, std::nullopt, core::TranscriptWindow{});
  EXPECT_EQ(reply["segments"], json::array());
  EXPECT_EQ(reply["speakerNames"], json::object());
  EXPECT_EQ(reply["totalSegments"], 0);
}

TEST(TranscriptToolReply, LabeledLinesMergeSpeakersAndNameThem) {
  // Labels show the speaker number plus one, so 0 becomes "Speaker 1". A segment with no speaker
  // joins the line before it, and is "Unknown" only when it comes first. Blank names are ignored,
  // but a usable name keeps its spaces. The largest 64-bit speaker shows that adding one must not
  // overflow.
  struct Case {
    std::string segments;
    std::optional<std::string> names;
    std::string text;
  } cases[] = {
      {R"([{"speaker":0,"text":"one"},{"speaker":0,"text":"two"},{"speaker":1,"text":"three"}])", std::nullopt,
       "Speaker 1: one two\nSpeaker 2: three"},
      {R"([{"speaker":0,"text":"a"},{"text":"b"},{"speaker":0,"text":"c"}])", std::nullopt, "Speaker 1: a b c"},
      {R"([{"text":"who"},{"speaker":2,"text":"me"}])", std::nullopt, "Unknown: who\nSpeaker 3: me"},
      {R"([{"speaker":1,"text":"x"},{"speaker":0,"text":"y"}])", R"({"1":"   ","0":" Ann "})",
       "Speaker 2: x\n Ann : y"},
      {R"([{"speaker":0,"text":"x"}])", R"({"0":"Ann","1":5})", "Speaker 1: x"},  // a non-text name: none known
      {R"([{"speaker":0,"text":"  "},{"speaker":1,"text":"kept"}])", std::nullopt, "Speaker 2: kept"},
      {R"([{"speaker":9223372036854775807,"text":"max"},{"speaker":-1,"text":"neg"}])", std::nullopt,
       "Speaker 9223372036854775808: max\nSpeaker 0: neg"},
      {R"([])", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto reply = core::transcript_tool_reply(transcript(c.segments, c.names), "labeled", std::nullopt);
    EXPECT_EQ(reply["text"], c.text) << c.segments;
  }
}

}  // namespace
}  // namespace quorvane::testing
