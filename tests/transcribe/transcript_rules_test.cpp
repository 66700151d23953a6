// The pure rules of on-device transcription, as tables: segment JSON, the language vote and its
// windows, progress throttling, speech-text filters, the quality gate, escalation, label strip,
// dictionary rules, chunking and the routing ladder.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "support/log_capture.hpp"
#include "transcribe/audio_decode.hpp"
#include "transcribe/decoding.hpp"
#include "transcribe/language_settings.hpp"
#include "transcribe/model_downloads.hpp"
#include "transcribe/pipeline.hpp"
#include "transcribe/segments.hpp"
#include "transcribe/transcript_cleanup.hpp"

namespace quorvane::transcribe {
namespace {

// Calls the rule functions directly with literal inputs and compares exact results, mostly through
// a local table of cases that one loop runs through. No model is loaded and no ffmpeg started: the
// clock is virtual, and the download check and the language vote are lambdas handed to the code
// under test. The seg helper builds the segments for these tables with their last, optional member
// unset. Many cases sit just on either side of a limit, so changing a constant in a rule means
// working out its cases again.
Seg seg(std::int64_t start, std::int64_t end, std::string text) { return Seg{start, end, std::move(text), std::nullopt}; }

TEST(SegmentsJson, WritesCompactMembersInOrderWithStandardEscapes) {
  struct Case {
    std::vector<Seg> segments;
    std::string json;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, "[]", ""},
      {{seg(0, 1200, "Hello")}, R"([{"startMs":0,"endMs":1200,"text":"Hello"}])", "Hello"},
      {{seg(-5, 10, "say \"hi\"\n\tnow\\")}, R"([{"startMs":-5,"endMs":10,"text":"say \"hi\"\n\tnow\\"}])",
       "say \"hi\"\n\tnow\\"},
      {{seg(1, 2, "Ça va, 東京"), seg(3, 4, std::string("bell\x07") + "\x1f")},
       "[{\"startMs\":1,\"endMs\":2,\"text\":\"Ça va, 東京\"},{\"startMs\":3,\"endMs\":4,\"text\":\"bell\\u0007\\u001f\"}]",
       "Ça va, 東京 bell\x07\x1f"},
      {{seg(0, 1, "A"), seg(1, 2, "B"), seg(2, 3, "C")},
       R"([{"startMs":0,"endMs":1,"text":"A"},{"startMs":1,"endMs":2,"text":"B"},{"startMs":2,"endMs":3,"text":"C"}])",
       "A B C"},
  };
  for (const auto& c : cases) {
    auto json = segments_to_json(c.segments);
    ASSERT_TRUE(json) << json.error();
    EXPECT_EQ(*json, c.json);
    EXPECT_EQ(join_segment_texts(c.segments), c.text);
  }
}

// A guess holds a language, its probability and its margin. A first window that is sure enough
// decides alone; otherwise the windows vote, and without a majority the fallback language decides
// if there is one. A result that stays unsure is flagged, not dropped, and no guesses at all give
// no vote.
TEST(LanguageVote, DecidesByFirstWindowMajorityFallbackOrFlag) {
  struct Case {
    std::string name;
    std::vector<LanguageGuess> guesses;
    std::string fallback;
    std::optional<LanguageVote> vote;
  };
  // The confidence follows the way the vote was decided. The majority case averages its winners,
  // (0.6 + 0.7) / 2 = 0.65; a fallback takes the probability of its own guess, 0.8 for English, or
  // 0 if no window guessed it. In "majority too unsure" German wins with two votes of three
  // although English has the larger sum, 0.9 against 0.8, and is flagged because its mean is 0.4.
  const std::vector<Case> cases = {
      {"no guess", {}, "en", std::nullopt},
      {"first window settles", {{"fr", 0.55F, 0.25F}, {"en", 0.9F, 0.8F}}, "", LanguageVote{"fr", 0.55F, false}},
      // German p .9 margin .1, English .8: one vote each, German wins on its sum, no majority.
      {"tie, fallback decides", {{"de", 0.9F, 0.1F}, {"en", 0.8F, 0.7F}}, " en ", LanguageVote{"en", 0.8F, false}},
      {"tie, no fallback: flagged", {{"de", 0.9F, 0.1F}, {"en", 0.8F, 0.7F}}, "", LanguageVote{"de", 0.9F, true}},
      {"fallback never guessed", {{"de", 0.9F, 0.1F}, {"en", 0.8F, 0.7F}}, "it", LanguageVote{"it", 0.0F, false}},
      {"majority", {{"de", 0.6F, 0.1F}, {"de", 0.7F, 0.3F}, {"en", 0.9F, 0.8F}}, "en", LanguageVote{"de", 0.65F, false}},
      {"majority too unsure", {{"de", 0.4F, 0.1F}, {"de", 0.4F, 0.1F}, {"en", 0.9F, 0.1F}}, "", LanguageVote{"de", 0.4F, true}},
      {"single unsure window", {{"nl", 0.45F, 0.3F}}, "", LanguageVote{"nl", 0.45F, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vote = decide_language_vote(c.guesses, c.fallback);
    ASSERT_EQ(vote.has_value(), c.vote.has_value());
    if (!vote) continue;
    EXPECT_EQ(vote->code, c.vote->code);
    // The mean is worked out in floating point, so it is compared within a tolerance.
    EXPECT_NEAR(vote->confidence, c.vote->confidence, 1e-6);
    EXPECT_EQ(vote->flagged, c.vote->flagged);
  }
  EXPECT_TRUE(guess_settles_alone({"fr", 0.55F, 0.25F}));
  // The probability is the same as in the line above; the margin of 0.15 alone keeps this guess
  // from settling.
  EXPECT_FALSE(guess_settles_alone({"fr", 0.55F, 0.15F}));
}

// Up to three windows of 30 s are placed. With three or more chunks the longest three give one
// start each; with fewer, the longest chunk is divided to supply the rest. In the fifth case two
// chunks give 20,000 and 0, and the third start is halfway through the longest: 20,000 + 180,000 /
// 2 = 110,000. At 89,999 ms a third is below 30,000, so one window remains.
TEST(LanguageVote, WindowStartsUseTheLongestChunks) {
  struct Case {
    std::vector<Span> chunks;
    std::vector<std::int64_t> starts;
  };
  const std::vector<Case> cases = {
      {{{0, 3'600'000}}, {0, 1'200'000, 2'400'000}},                           // an hour: thirds
      {{{5'000, 65'000}}, {5'000}},                                            // step 20 s < 30 s
      {{{0, 90'000}}, {0, 30'000, 60'000}},                                    // the last window ends at the end
      {{{0, 89'999}}, {0}},
      {{{0, 10'000}, {20'000, 200'000}}, {20'000, 0, 110'000}},                // longest first, then inside it
      {{{0, 1'000}, {2'000, 3'000}, {4'000, 9'000}, {10'000, 12'000}}, {4'000, 10'000, 0}},  // stable for equals
  };
  for (const auto& c : cases) EXPECT_EQ(vote_window_starts(c.chunks), c.starts);
}

// The arguments are the chunk's own percent, its length, the time done before it and the total.
// Half of 10,000 ms out of 40,000 is 12.5, hence 13. The chunk percent is held to 0..100 first: -3
// counts as 0, so 10,000 / 40,000 gives 25, where the raw value would give 24. A total of 0 yields
// 0 instead of a division by zero.
TEST(Progress, PercentOfTheWholeTranscription) {
  EXPECT_EQ(transcription_percent(50, 10'000, 0, 40'000), 13);   // 12.5 rounds away from zero
  EXPECT_EQ(transcription_percent(150, 10'000, 30'000, 40'000), 100);
  EXPECT_EQ(transcription_percent(-3, 10'000, 10'000, 40'000), 25);
  EXPECT_EQ(transcription_percent(40, 10'000, 0, 0), 0);
}

TEST(Progress, EmitsIncreasingPercentsAtMostOnceASecond) {
  VirtualClock clock;
  std::vector<int> sent;
  ProgressSink sink("m1", clock, [&](const std::string& name, const nlohmann::json& payload) {
    EXPECT_EQ(name, "transcribe:progress");
    EXPECT_EQ(payload["mediaId"], "m1");
    sent.push_back(payload["pct"].get<int>());
  });
  // The first value goes out at once; the others fall within the same second of the virtual clock
  // and are dropped.
  for (int pct : {0, 5, 5, 10}) sink.report(pct);
  EXPECT_EQ(sent, std::vector<int>{0});
  clock.advance(std::chrono::milliseconds(1000));
  // The 10 dropped earlier is sent now, so increasing is measured against the last percent sent,
  // not the last one reported. The 20 comes at the same instant and is held back.
  sink.report(10);
  sink.report(20);
  clock.advance(std::chrono::milliseconds(200));
  sink.report(100);  // never held back by time
  // The second 100 is no increase and stays silent, although time does not hold 100 back.
  sink.report(100);
  EXPECT_EQ(sent, (std::vector<int>{0, 10, 100}));

  std::vector<int> silent;
  // Without a media id there is nothing to address the event to, so the sink sends nothing.
  ProgressSink none(std::nullopt, clock, [&](const std::string&, const nlohmann::json&) { silent.push_back(1); });
  none.report(50);
  EXPECT_TRUE(silent.empty());
}

// A bracketed tag counts as no speech when nothing else is there, but text after it makes the
// whole segment speech. A bracket that never closes is not a tag, and letters outside ASCII count
// as letters.
TEST(SpeechText, DropsTagsAndTextWithoutLettersOrDigits) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Hello", true},           {"  ", false},        {"", false},         {"...!?", false},
      {"[BLANK_AUDIO]", false},  {"(music)", false},   {"(laughs) yes", true}, {"[x] y", true},
      {" 42 ", true},            {"Ünïcödé", true},    {"♪ ♪", false},      {"(unclosed", true},
  };
  for (const auto& [text, speech] : cases) EXPECT_EQ(is_speech_text(text), speech) << text;
}

// Texts are compared without case or outer spaces, so the first three segments form one run and
// the third is dropped. "Bye" ends that run, which is why the two later repeats both stay.
TEST(SpeechText, CollapsesRunsToTwo) {
  std::vector<Seg> in{seg(0, 1, "Thanks."), seg(1, 2, " thanks. "), seg(2, 3, "THANKS."), seg(3, 4, "Bye"),
                      seg(4, 5, "Thanks."), seg(5, 6, "Thanks.")};
  auto out = collapse_repeated_segments(in);
  std::vector<std::int64_t> starts;
  for (const auto& s : out) starts.push_back(s.start_ms);
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 1, 3, 4, 5}));
}

// The limit is 40 characters, not bytes: forty times "é" is 80 bytes and is kept. A term of 41
// characters is dropped whole instead of being shortened, and so is a term holding a NUL.
TEST(Dictionary, NormaliseTrimsDropsAndCaps) {
  const std::string forty(40, 'x');
  std::string forty_two_byte;
  for (int i = 0; i < 40; ++i) forty_two_byte += "é";
  EXPECT_EQ(normalize_dictionary({"  Quorvane ", "quorvane", "", "   ", forty, forty + "y", forty_two_byte,
                                  forty_two_byte + "é", std::string("nul\0byte", 8)}),
            (std::vector<std::string>{"Quorvane", forty, forty_two_byte}));

  std::vector<std::string> seventy;
  for (int i = 0; i < 70; ++i) seventy.push_back("term" + std::to_string(i));
  EXPECT_EQ(normalize_dictionary(seventy).size(), 64U);
  std::vector<std::string> repeats{"Term", "TERM", "term", "tErm", "teRm", "terM", "TErm", "TeRm", "TerM", "tERM"};
  for (int i = 0; i < 60; ++i) repeats.push_back("word" + std::to_string(i));
  // The cap of 64 counts kept terms. The ten spellings merge into one, and with 60 words that
  // makes 61; cutting the 70 inputs to 64 first would leave 55.
  EXPECT_EQ(normalize_dictionary(repeats).size(), 61U);
}

// The count is of words whose text changed, so a word already spelled like its term adds nothing,
// while a change of case alone adds one. Short terms get no tolerance, since a single edit would
// turn "oj" into "ok".
TEST(Dictionary, CorrectsNearMissesWithTheTermsSpelling) {
  const std::vector<std::string> terms{"Kubernetes", "Quorvane", "Stephanie", "ok"};
  struct Case {
    std::string text;
    std::string corrected;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"deploy on kubernetes today", "deploy on Kubernetes today", 1},  // case only still counts
      {"Kubernetes", "Kubernetes", 0},
      {"kubernetis kubrnetis", "Kubernetes Kubernetes", 2},             // 1 and 2 edits of a 10-char term
      {"kubarnitas", "Kubernetes", 1},                                  // 3 edits, same consonant skeleton
      {"kubxrnxtxs", "kubxrnxtxs", 0},                                  // 3 edits, another skeleton
      {"Steffannie said", "Stephanie said", 1},                         // ph = f, doubled letters
      {"quorvane's quorvane-based", "Quorvane's Quorvane-based", 2},    // apostrophes and hyphens split
      {"OK Ok", "ok ok", 2},                                            // two letters: exact only
      {"oj", "oj", 0},
  };
  for (const auto& c : cases) {
    auto [text, count] = apply_dictionary(c.text, terms);
    EXPECT_EQ(text, c.corrected) << c.text;
    EXPECT_EQ(count, c.count) << c.text;
  }
  EXPECT_EQ(apply_dictionary("anything", {}).second, 0U);
  // Two letters replaced and one added make 3.
  EXPECT_EQ(edit_distance(U"kitten", U"sitting"), 3U);
  EXPECT_EQ(phonetic_key(U"philippa"), phonetic_key(U"filipa"));
  // The key drops vowels, writes a doubled consonant once and turns z into s, so "zappa" becomes
  // "sp".
  EXPECT_EQ(phonetic_key(U"zappa"), U"sp");
}

TEST(Glossary, StopsBeforeTheFirstTermThatDoesNotFit) {
  EXPECT_EQ(glossary_prompt({}), std::nullopt);
  EXPECT_EQ(glossary_prompt({"Quorvane", "Kubernetes"}), "Glossary: Quorvane, Kubernetes.");
  std::vector<std::string> terms;
  for (int i = 0; i < 64; ++i) terms.push_back(std::string(39, static_cast<char>('a' + i % 26)));
  // With n terms of 39 characters the prompt is 41n + 9 long: 583 for 14 terms, 624 for 15. The
  // term at index 14 is thus the first that does not fit, and this one stands right after it.
  terms.insert(terms.begin() + 15, "x");  // would fit, but comes after the first that does not
  auto prompt = glossary_prompt(terms);
  ASSERT_TRUE(prompt);
  EXPECT_LE(prompt->size(), 600U);
  // Fourteen terms have 13 commas between them. Skipping ahead to "x" would give 586 characters,
  // still within 600, but a fourteenth comma.
  EXPECT_EQ(std::count(prompt->begin(), prompt->end(), ','), 13);
  // If not even the first term fits, there is no prompt at all, not one with an empty list.
  EXPECT_EQ(glossary_prompt({std::string(600, 'z')}), std::nullopt);
}

// The flag picks the light gate when true and the full gate when false. One word in 16 s fails
// both, but in 14.9 s it fails the full gate alone. The two 12 s cases have 20 characters each;
// the one spread over two segments passes, so the amount of text is not what rejects the other.
// Without a duration nothing can be judged and the transcript passes.
TEST(QualityGate, RejectsNearEmptyAndSparseTranscripts) {
  struct Case {
    std::string name;
    std::vector<Seg> segments;
    std::optional<std::int64_t> duration;
    bool light_rejects;
    bool full_rejects;
  };
  const std::string thirty(30, 'w');
  const std::vector<Case> cases = {
      {"no duration", {seg(0, 100, "hi")}, std::nullopt, false, false},
      {"16 s, one word", {seg(0, 900, "hello")}, 16'000, true, true},
      {"14.9 s, one word", {seg(0, 900, "hello")}, 14'900, false, true},
      {"60 s, 30 chars", {seg(0, 60'000, thirty)}, 60'000, false, true},
      {"12 s, one short segment", {seg(0, 800, std::string(20, 'a'))}, 12'000, false, true},
      {"12 s, two short segments", {seg(0, 800, std::string(10, 'a')), seg(900, 1'700, std::string(10, 'b'))}, 12'000,
       false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transcript_qa_gate(c.segments, c.duration, true), c.light_rejects) << c.name;
    EXPECT_EQ(transcript_qa_gate(c.segments, c.duration, false), c.full_rejects) << c.name;
  }
}

// The larger model is preferred when both are present. An escalation needs an English-only current
// model, the third argument false and a downloaded candidate; if one of these is lacking, the
// result is empty.
TEST(Escalation, PicksAStrongerDownloadedModelForAnEnglishOnlyOne) {
  auto only = [](std::vector<std::string> present) {
    // The list is captured by copy because the returned check is used after the outer call has
    // ended.
    return [present](std::string_view id) { return std::find(present.begin(), present.end(), id) != present.end(); };
  };
  EXPECT_EQ(pick_escalation_model("base.en", true, false, only({"small"})), "small");
  EXPECT_EQ(pick_escalation_model("base.en", true, false, only({"small", "large-v3-turbo"})), "large-v3-turbo");
  EXPECT_EQ(pick_escalation_model("base.en", true, true, only({"small"})), std::nullopt);
  EXPECT_EQ(pick_escalation_model("small", false, false, only({"large-v3-turbo"})), std::nullopt);
  EXPECT_EQ(pick_escalation_model("base.en", true, false, only({})), std::nullopt);
}

TEST(SpeakerLabel, StripsALabelFrontingManySegments) {
  std::vector<Seg> five{seg(0, 1, "Anna: hello"), seg(1, 2, "Anna: how are you"), seg(2, 3, "fine"),
                        seg(3, 4, "Anna:"), seg(4, 5, "ok then")};
  auto stripped = strip_repeated_speaker_label(five);
  ASSERT_TRUE(stripped);
  EXPECT_EQ(stripped->label, "Anna");
  // Three counts the segment that held nothing but the label, though it is removed and not
  // rewritten. The vector is edited in place, so five segments become four.
  EXPECT_EQ(stripped->changed, 3U);
  ASSERT_EQ(five.size(), 4U);  // the segment that was only the label is gone
  EXPECT_EQ(five[0].text, "hello");
  EXPECT_EQ(five[1].text, "how are you");

  std::vector<Seg> sixteen;
  // Three of the sixteen segments carry the label, as many as in the first list, but here that
  // share is too small and nothing is stripped.
  for (int i = 0; i < 16; ++i) sixteen.push_back(seg(i, i + 1, i < 3 ? "Anna: x" : "y"));
  EXPECT_FALSE(strip_repeated_speaker_label(sixteen));

  // These prefixes front all four segments, so frequency cannot be what refuses them: it is their
  // form, being numeric, five words long or 41 characters long.
  for (const std::string& prefix : std::vector<std::string>{"10.30", "one two three four five", std::string(41, 'a'), "1234"}) {
    std::vector<Seg> segments(4, seg(0, 1, prefix + ": text"));
    EXPECT_FALSE(strip_repeated_speaker_label(segments)) << prefix;
  }
}

// The limit itself separates. From 2,000 to 31,999 is 29,999 ms, so the regions join; from 33,000
// to 63,000 is exactly 30,000, so a new chunk starts. Overlapping regions merge, and the last
// chunk is cut to the audio length of 96,000 although its regions run to 99,000.
TEST(Chunks, JoinRegionsUnlessThirtySecondsApart) {
  const std::vector<Span> regions{{1'000, 2'000}, {31'999, 33'000}, {63'000, 64'000}, {63'500, 70'000},
                                  {90'000, 95'000}, {95'000, 99'000}, {96'000, 97'000}};
  EXPECT_EQ(merge_regions_into_chunks(regions, 96'000), (std::vector<Span>{{1'000, 33'000}, {63'000, 96'000}}));
  EXPECT_EQ(merge_regions_into_chunks(std::vector<Span>{{0, 1'000}, {31'000, 32'000}}, 40'000),
            (std::vector<Span>{{0, 1'000}, {31'000, 32'000}}));
  // A segment has to overlap a speech region, not just touch it: "b" starts at 1,000 where the
  // region ends and goes. The segment that ends before it starts goes as well.
  auto kept = keep_segments_in_speech({seg(0, 1'000, "a"), seg(1'000, 2'000, "b"), seg(5'000, 4'000, "c")},
                                      std::vector<Span>{{500, 1'000}});
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_EQ(kept[0].text, "a");
}

// A route without a model id means the default model, or the override if there is one. The vote is
// passed as a callable so that it runs just when no language is given; the counter checks that.
TEST(Routing, LadderOfOverrideRequestedMappedAndVoted) {
  const LangModels map{{"de", "small"}, {"fr", "custom-fr"}};
  // Neither custom-fr nor small.en is downloaded here, which is what drives the two fallback
  // cases.
  const auto downloaded = [](std::string_view id) { return id == "small" || id == "base.en"; };
  int votes = 0;
  const auto vote_de = [&]() -> Result<std::optional<LanguageVote>> {
    ++votes;
    return std::optional<LanguageVote>(LanguageVote{"de", 0.9F, false});
  };
  struct Case {
    std::string name;
    RouteInputs inputs;
    std::optional<std::string> model;
    std::optional<std::string> language;
    bool voted;
    std::string log;
  };
  // A missing requested model does not end the search: the ladder goes on to the map, where "de"
  // gives "small". A missing mapped model leaves the id empty and logs the default's name, while a
  // language without a mapping reaches the same default with no message expected. With the
  // override set, the requested model is passed over but the language is kept.
  const std::vector<Case> cases = {
      {"override", {true, "base.en", "de", &map, "large-v3-turbo"}, std::nullopt, "de", false, ""},
      {"requested, trimmed", {false, " base.en ", "fr", &map, "large-v3-turbo"}, "base.en", "fr", false, ""},
      {"requested missing", {false, "small.en", "de", &map, "large-v3-turbo"}, "small", "de", false,
       "[whisper] requested model 'small.en' is not downloaded — falling back to the routing ladder"},
      {"mapped missing", {false, std::nullopt, "fr", &map, "large-v3-turbo"}, std::nullopt, "fr", false,
       "[whisper] mapped model 'custom-fr' for language 'fr' is not downloaded — using default 'large-v3-turbo'"},
      {"unmapped language", {false, std::nullopt, "it", &map, "large-v3-turbo"}, std::nullopt, "it", false, ""},
      {"voted, then mapped", {false, std::nullopt, std::nullopt, &map, "large-v3-turbo"}, "small", "de", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    votes = 0;
    auto route = choose_route(c.inputs, downloaded, vote_de);
    ASSERT_TRUE(route) << route.error();
    EXPECT_EQ(route->model_id, c.model);
    EXPECT_EQ(route->language, c.language);
    EXPECT_EQ(route->vote.has_value(), c.voted);
    EXPECT_EQ(votes, c.voted ? 1 : 0);
    if (!c.log.empty()) {
      EXPECT_EQ(logs.lines(), std::vector<std::string>{c.log + "\n"});
    }
  }
  // A vote that succeeds without a guess is no error: model and language both stay unset.
  auto no_guess = choose_route({false, std::nullopt, std::nullopt, &map, "large-v3-turbo"}, downloaded,
                               []() -> Result<std::optional<LanguageVote>> { return std::optional<LanguageVote>{}; });
  ASSERT_TRUE(no_guess);
  EXPECT_EQ(no_guess->model_id, std::nullopt);
  EXPECT_EQ(no_guess->language, std::nullopt);
}

// Samples are 16-bit, signed and little-endian, divided by 32,768. Bytes 00 40 make 0x4000 =
// 16,384, hence 0.5; 01 and 80 arrive in separate reads and make 0x8001, which is -32,767. The
// assembler writes into the vector it was given, so the results are read from there.
TEST(Pcm, SamplesSplitAcrossReadsAreJoinedAndAnOddByteDropped) {
  std::vector<float> out;
  PcmAssembler assembler(out);
  // The explicit lengths are needed because the first byte is a NUL, which would end a plain
  // literal at once.
  assembler.feed(std::string("\x00\x40\x01", 3));  // 0x4000, then half of 0x8001
  assembler.feed(std::string("\x80\xff", 2));       // ... its second byte, then a lone byte
  ASSERT_EQ(out.size(), 2U);
  EXPECT_FLOAT_EQ(out[0], 0.5F);
  EXPECT_FLOAT_EQ(out[1], -32767.0F / 32768.0F);
  const auto args = audio_decode_args("/lib/a:b.mp4", std::nullopt);
  const auto input = std::find(args.begin(), args.end(), "-i");
  ASSERT_NE(input, args.end());
  ASSERT_NE(input + 1, args.end());
  // The "file:" prefix keeps ffmpeg from taking the part of the name before the colon as a
  // protocol.
  EXPECT_EQ(input[1], "file:/lib/a:b.mp4");
}

// The label is trimmed and lowercased, and each inner space becomes a hyphen, so two spaces give
// two. Characters that cannot stay are dropped; if none are left the id is plain "custom" with no
// trailing hyphen. Letters outside ASCII are kept and lowercased too.
TEST(CustomModelIds, SlugOfTheLabelMadeUniqueByTime) {
  const ModelCatalogue& catalogue = builtin_model_catalogue();
  EXPECT_EQ(make_custom_model_id(" My  Model ", {}, catalogue, {}, 5), "custom-my--model");
  EXPECT_EQ(make_custom_model_id("?!*", {}, catalogue, {}, 5), "custom");
  EXPECT_EQ(make_custom_model_id("Été 2", {}, catalogue, {}, 5), "custom-été-2");
  const std::vector<CustomModel> taken{{"custom-my-model", "My Model", "/a"}, {"custom-my-model-7", "My Model", "/b"}};
  // The plain id is taken, so the time 7 is appended; that is taken as well, and the number counts
  // up to 8.
  EXPECT_EQ(make_custom_model_id("My Model", taken, catalogue, {}, 7), "custom-my-model-8");
  // Ids in the fourth argument block a name just as existing custom models do.
  EXPECT_EQ(make_custom_model_id("x", {}, catalogue, {"custom-x"}, 9), "custom-x-9");
}

}  // namespace
}  // namespace quorvane::transcribe
