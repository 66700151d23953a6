// The speaker rules on their own: turns laid over segments, names suggested from voice profiles,
// cluster consolidation with chosen similarities, audio gathering, the millisecond rounding,
// enrolment ranges and the inference thread count.
#include <gtest/gtest.h>

#include <fstream>

#include "scripted_engine.hpp"
#include "speakers/overlay.hpp"
#include "speakers/voiceprints.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::speakers {
namespace {

// In the tie row both turns share 500 ms with the segment (500 to 1000 for speaker 7, 0 to 500 for
// speaker 3); 7 stays because a later turn must overlap by more, not by as much, to replace it.
TEST(Overlay, EachSegmentTakesTheSpeakerOfItsLongestOverlap) {
  const struct {
    const char* name;
    const char* segments;
    std::vector<core::Turn> turns;
    const char* expected;
    // Distinct speakers handed out by the turns. A label the segment already had is not counted,
    // so the row that keeps speaker 9 expects 0.
    std::size_t speakers;
  } cases[] = {
      {"a tie goes to the turn listed first", R"([{"startMs":0,"endMs":1000,"text":"a"}])",
       {{500, 1500, 7}, {0, 500, 3}}, R"([{"endMs":1000,"speaker":7,"startMs":0,"text":"a"}])", 1},
      {"the longer overlap wins", R"([{"startMs":0,"endMs":1000,"text":"a"}])", {{0, 400, 1}, {400, 1000, 2}},
       R"([{"endMs":1000,"speaker":2,"startMs":0,"text":"a"}])", 1},
      {"touching is no overlap; an earlier speaker stays", R"([{"startMs":1000,"endMs":2000,"speaker":9,"text":"b"}])",
       {{0, 1000, 1}, {2000, 3000, 2}}, R"([{"endMs":2000,"speaker":9,"startMs":1000,"text":"b"}])", 0},
      {"without a speaker and no overlap nothing is added", R"([{"text":"c","startMs":5000,"endMs":6000}])",
       {{0, 1000, 1}}, R"([{"endMs":6000,"startMs":5000,"text":"c"}])", 0},
      {"a fractional start counts as 0", R"([{"startMs":1.5,"endMs":100,"text":"d"}])", {{0, 50, 4}},
       R"([{"endMs":100,"speaker":4,"startMs":1.5,"text":"d"}])", 1},
      {"no turns: keys sorted, speakers kept", R"([{"text":"e","startMs":0,"endMs":9,"speaker":1,"zz":[1]}])", {},
       R"([{"endMs":9,"speaker":1,"startMs":0,"text":"e","zz":[1]}])", 0},
      {"an empty array", "[]", {{0, 10, 1}}, "[]", 0},
      {"non-objects are kept", R"([3,"x",{"startMs":0,"endMs":10}])", {{0, 10, 1}}, R"([3,"x",{"endMs":10,"speaker":1,"startMs":0}])", 1},
      {"distinct speakers are counted once", R"([{"startMs":0,"endMs":10},{"startMs":10,"endMs":20},{"startMs":20,"endMs":30}])",
       {{0, 10, 1}, {10, 20, 0}, {20, 30, 1}},
       R"([{"endMs":10,"speaker":1,"startMs":0},{"endMs":20,"speaker":0,"startMs":10},{"endMs":30,"speaker":1,"startMs":20}])", 2},
      {"extreme stored times do not overflow", R"([{"startMs":-9223372036854775808,"endMs":9223372036854775807}])",
       {{-9223372036854775807 - 1, 9223372036854775807, 5}},
       R"([{"endMs":9223372036854775807,"speaker":5,"startMs":-9223372036854775808}])", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto overlaid = overlay_turns_on_segments(c.segments, c.turns);
    ASSERT_TRUE(overlaid) << overlaid.error();
    // Compared as text, so key order and number form count too: a start of 1.5 is taken as 0 for
    // the overlap but must be written back as 1.5.
    EXPECT_EQ(overlaid->segments_json, c.expected);
    EXPECT_EQ(overlaid->speakers, c.speakers);
  }
  auto broken = overlay_turns_on_segments("{not json", {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("parse segments_json: ")) << broken.error();
  EXPECT_FALSE(overlay_turns_on_segments(R"({"startMs":0})", {}));
}

std::vector<float> unit(std::initializer_list<float> values) { return values; }

TEST(Matching, ANameGoesOnlyToTheSpeakerItFitsBest) {
  // Scores computed exactly: 29/50 = 0.58 and 579/1000 = 0.579.
  const std::vector<float> s0 = {1, 0, 0, 0, 0};
  // Each speaker lies on one axis, so a profile's cosine with s0 is its first component over its
  // length, and with s1 its second. The integer profiles have whole lengths: 841 + 1600 + 49 + 9 +
  // 1 = 2500, whose root is 50.
  const std::vector<float> s1 = {0, 1, 0, 0, 0};
  const struct {
    const char* name;
    std::map<std::int32_t, std::vector<float>> speakers;
    std::vector<core::VoiceExemplar> profiles;
    // Speaker to name and score; a speaker left out must get no suggestion. With P at 0.75 on
    // speaker 0 and 0.9 on speaker 1, P goes to 1 alone, where it also beats Q's 0.8, and 0 gets
    // nothing.
    std::map<std::int32_t, std::pair<std::string, float>> expected;
  } cases[] = {
      {"a best score of exactly 0.58 is offered", {{0, s0}}, {{"Ann", {29, 40, 7, 3, 1}}}, {{0, {"Ann", 0.58f}}}},
      {"0.579 is not", {{0, s0}}, {{"Ann", {579, 815, 23, 2, 1}}}, {}},
      {"a name's best exemplar counts",
       {{0, s0}},
       {{"Ann", {0.61f, 0.7924f, 0, 0, 0}}, {"Ann", {0.70f, 0.7141f, 0, 0, 0}}},
       {{0, {"Ann", 0.70f}}}},
      {"a name fitting another speaker better is not offered to the weaker one",
       {{0, s0}, {1, s1}},
       {{"P", {0.75f, 0, 0.6614f, 0, 0}}, {"P", {0, 0.9f, 0.4359f, 0, 0}}, {"Q", {0, 0.8f, 0.6f, 0, 0}}},
       {{1, {"P", 0.9f}}}},
      {"equal scores: the name that sorts first", {{0, s0}}, {{"b", {1, 0, 0, 0, 0}}, {"a", {2, 0, 0, 0, 0}}}, {{0, {"a", 1.0f}}}},
      {"no profiles", {{0, s0}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto suggestions = suggest_names(c.speakers, c.profiles);
    // The loop below looks only at expected speakers, so the size check is what catches a
    // suggestion too many.
    ASSERT_EQ(suggestions.size(), c.expected.size());
    for (const auto& [speaker, want] : c.expected) {
      ASSERT_TRUE(suggestions.contains(speaker));
      EXPECT_EQ(suggestions.at(speaker).name, want.first);
      EXPECT_NEAR(suggestions.at(speaker).score, want.second, 2e-4);
    }
  }
}

TEST(Voiceprints, CosineAndNormalisationFollowTheirEdgeRules) {
  EXPECT_EQ(cosine_similarity(unit({1, 0}), unit({})), 0.0f);
  EXPECT_EQ(cosine_similarity(unit({0, 0}), unit({1, 0})), 0.0f);
  // Vectors of unequal size: the dot product runs over the shared part, 9 + 16 = 25, but each
  // length covers its whole vector, so the third component still counts in 9 + 16 + 81 = 106.
  EXPECT_FLOAT_EQ(cosine_similarity(unit({3, 4, 9}), unit({3, 4})), 25.0f / (std::sqrt(106.0f) * 5.0f));
  EXPECT_EQ(normalized_copy(unit({0, 0})), unit({0, 0}));
  EXPECT_EQ(normalized_copy(unit({3, 4})), unit({0.6f, 0.8f}));
}

TEST(Voiceprints, GatheringTakesTheLongestTurnsFirstUpTo20Seconds) {
  std::vector<float> samples(50 * kSampleRate);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i / kSampleRate);  // the second

  auto capped = gather_turn_audio(samples, {{1, 2}, {5, 45}});
  ASSERT_EQ(capped.size(), kMaxVoiceprintSamples);
  EXPECT_EQ(capped.front(), 5.0f);  // the 40 s range alone fills the cap

  // Ranges are cut to the 50 s of audio before they are ranked: -4 to 0.5 counts as 0.5 s, not
  // 4.5, and goes last; 60 to 70 and 3 to 3 leave nothing. That makes 3 + 2 + 2 + 1 + 0.5 = 8.5 s.
  auto ordered = gather_turn_audio(samples, {{0, 1}, {10, 13}, {20, 22}, {30, 32}, {-4, 0.5f}, {60, 70}, {3, 3}});
  ASSERT_EQ(ordered.size(), static_cast<std::size_t>(8.5 * kSampleRate));
  const std::vector<float> firsts = {ordered[0], ordered[3 * kSampleRate], ordered[5 * kSampleRate],
                                     ordered[7 * kSampleRate], ordered[8 * kSampleRate]};
  EXPECT_EQ(firsts, (std::vector<float>{10, 20, 30, 0, 0}));  // equal lengths keep their order
}

TEST(Voiceprints, TurnsInMillisecondsRoundHalvesAwayFromZero) {
  // 0.0625 is exact in a float, so 62.5 is a true half and goes up to 63. 1.0005 is not: the
  // nearest float lies just below it, giving about 1000.49996, which rounds to 1000.
  EXPECT_EQ(to_stored_turn({0.0625f, 1.0005f, 3}), (core::Turn{63, 1000, 3}));
  // Adding a half and rounding down would give -62 here.
  EXPECT_EQ(to_stored_turn({-0.0625f, 2.5f, 0}), (core::Turn{-63, 2500, 0}));
}

TEST(Voiceprints, EnrolmentRangesAreThatSpeakersTimedSegments) {
  // Of the segments for speaker 2, the one from 2000 to 2000 has no length, and the one with 2.0
  // does not count because its speaker is not stored as an integer. The one without startMs starts
  // at 0.
  auto ranges = speaker_time_ranges(
      R"([{"startMs":0,"endMs":1500,"speaker":2},{"startMs":2000,"endMs":2000,"speaker":2},{"startMs":3000,"endMs":4000,"speaker":2.0},)"
      R"({"endMs":500,"speaker":2},{"startMs":5000,"endMs":6000,"speaker":1},"x"])",
      2);
  ASSERT_TRUE(ranges) << ranges.error();
  // Seconds, in the order of the segments, with overlapping ranges left unjoined.
  EXPECT_EQ(*ranges, (std::vector<TimeRange>{{0.0f, 1.5f}, {0.0f, 0.5f}}));
  EXPECT_TRUE(speaker_time_ranges("[]", 2)->empty());
  EXPECT_FALSE(speaker_time_ranges("{", 2));
}

TEST(Voiceprints, ThreadCountLeavesTwoProcessorsFree) {
  // Processors minus two, but at least 2: 6 gives 4, while 1 and 4 both give 2. A count of 0 or
  // less returns the second argument instead; that 7 is no upper limit, as 12 gives 10.
  const struct {
    int processors;
    unsigned expected;
  } cases[] = {{0, 7}, {-1, 7}, {1, 2}, {2, 2}, {4, 2}, {6, 4}, {8, 6}, {12, 10}};
  for (const auto& c : cases) EXPECT_EQ(inference_threads_for(c.processors, 7), c.expected) << c.processors;
}

// Consolidation over audio whose every second carries its cluster's marker value.
class Consolidation : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = dir_.path() / "emb.onnx";
    std::ofstream(model_) << "model";
  }

  // Turns (start, end, cluster); the audio under a turn carries the cluster's marker.
  std::vector<float> audio_for(const std::vector<RawTurn>& turns) {
    float end = 0;
    for (const auto& t : turns) end = std::max(end, t.end);
    std::vector<float> samples(static_cast<std::size_t>(end * kSampleRate) + 1, -1.0f);
    for (const auto& t : turns) {
      for (auto i = static_cast<std::size_t>(t.start * kSampleRate); i < static_cast<std::size_t>(t.end * kSampleRate); ++i) {
        samples[i] = static_cast<float>(t.speaker);
      }
    }
    return samples;
  }

  Consolidated run(const std::vector<RawTurn>& turns) {
    LazyEmbeddingExtractor extractor(engine_, model_);
    return consolidate_clusters(extractor, audio_for(turns), turns);
  }

  std::vector<std::int32_t> speakers(const std::vector<RawTurn>& turns) {
    std::vector<std::int32_t> ids;
    for (const auto& t : turns) ids.push_back(t.speaker);
    return ids;
  }

  testing::TempDir dir_;
  std::filesystem::path model_;
  std::shared_ptr<fakes::ScriptedEngine> engine_ = std::make_shared<fakes::ScriptedEngine>();
};

TEST_F(Consolidation, MergesAtThresholdAndRenumbersBySpeakingTime) {
  engine_->voiceprints = {{2, {1, 0, 0}}, {5, {3, 4, 0}}, {7, {0, 0, 1}}};  // 2 and 5: cosine exactly 0.6
  // Cluster 5 speaks 4 s, cluster 2 speaks 6 s: 2 represents the merged voice (10 s) -> 0; 7 -> 1.
  const std::vector<RawTurn> turns = {{0, 2, 5}, {2, 8, 2}, {8, 10, 5}, {10, 18, 7}};
  auto merged = run(turns);
  // Turns that now touch under one speaker are relabelled but not joined, so four go in and four
  // come out.
  EXPECT_EQ(speakers(merged.turns), (std::vector<std::int32_t>{0, 0, 0, 1}));
  EXPECT_EQ(merged.turns.front().start, 0.0f);
  EXPECT_EQ(merged.turns.back().end, 18.0f);
  EXPECT_EQ(engine_->extractors_created, 1);
  EXPECT_EQ(engine_->voiceprints_computed, 3);

  engine_->voiceprints[5] = {59, 80.7318f, 0};  // cosine 0.59
  // Apart: 7 speaks 8 s, 2 speaks 6 s, 5 speaks 4 s.
  EXPECT_EQ(speakers(run(turns).turns), (std::vector<std::int32_t>{2, 1, 2, 0}));
}

TEST_F(Consolidation, ShortClustersDropOutUnlessNothingCouldBeEmbedded) {
  engine_->voiceprints = {{1, {1, 0}}, {3, {0, 1}}};
  // Cluster 3 has 2.9 s, too little to embed; cluster 1 has 4 + 4.1 = 8.1 s over its two turns.
  const std::vector<RawTurn> turns = {{0, 4, 1}, {4, 6.9f, 3}, {6.9f, 11, 1}};
  auto kept = run(turns);
  // The turn of the dropped cluster goes with it and leaves a gap; it is not handed to a
  // neighbour.
  EXPECT_EQ(kept.turns, (std::vector<RawTurn>{{0, 4, 0}, {6.9f, 11, 0}}));

  const std::vector<RawTurn> short_only = {{0, 2.9f, 4}, {2.9f, 5, 6}};
  testing::LogCapture log;
  // With 2.9 s and 2.1 s neither cluster qualifies. Dropping both would leave no turns at all, so
  // they come back with their raw ids 4 and 6, not renumbered.
  EXPECT_EQ(run(short_only).turns, short_only);
  EXPECT_EQ(log.texts().back(), "[diarize] consolidate: no cluster had enough audio to embed — skipping merge");
}

TEST_F(Consolidation, EqualTotalsAreNumberedByTheirRawIds) {
  engine_->voiceprints = {{4, {1, 0}}, {9, {0, 1}}};
  const std::vector<RawTurn> turns = {{0, 5, 9}, {5, 10, 4}};
  EXPECT_EQ(speakers(run(turns).turns), (std::vector<std::int32_t>{1, 0}));
}

TEST_F(Consolidation, AMissingModelLeavesTheLibrarysTurnsAsTheyCame) {
  const std::vector<RawTurn> turns = {{0, 4, 8}, {4, 9, 3}};
  testing::LogCapture log;
  LazyEmbeddingExtractor extractor(engine_, dir_.path() / "absent.onnx");
  auto result = consolidate_clusters(extractor, audio_for(turns), turns);
  EXPECT_EQ(result.turns, turns);
  const std::string missing = "embedding model missing: " + (dir_.path() / "absent.onnx").string();
  // Clusters are taken by ascending raw id, not by first turn, so 3 is reported before 8. One
  // failure does not keep the next cluster from being tried.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[diarize] cluster 3 merge-embed failed: " + missing,
                             "[diarize] cluster 8 merge-embed failed: " + missing,
                             "[diarize] consolidate: no cluster had enough audio to embed — skipping merge",
                         }));
  EXPECT_EQ(engine_->extractors_created, 0);

  // A failed creation is kept: the library is not asked again.
  engine_->extractor_init_fails = true;
  LazyEmbeddingExtractor failing(engine_, model_);
  EXPECT_EQ(failing.compute_voiceprint(std::vector<float>(10, 1)).error(), "embedding extractor init failed");
  engine_->extractor_init_fails = false;
  // The engine would now succeed, so the same error can only be the kept one.
  EXPECT_EQ(failing.compute_voiceprint(std::vector<float>(10, 1)).error(), "embedding extractor init failed");
  EXPECT_EQ(engine_->extractors_created, 0);
}

}  // namespace
}  // namespace quorvane::speakers
