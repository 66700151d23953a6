// The arithmetic of a scene detection and of frame requests: budgets, parsing ffmpeg's log,
// thinning, the strategy choice, the near-duplicate rule, and the names of on-demand frames.
#include <gtest/gtest.h>

#include <numeric>

#include "core/scene_marks.hpp"
#include "scenes/cue_frames.hpp"
#include "scenes/scene_sampling.hpp"

namespace quorvane::scenes {
namespace {

using Times = std::vector<std::int64_t>;

// Checks the pure functions behind detections and frame requests with small tables, without a
// store or ffmpeg. They follow the path of a detection: a duration gives a budget, log text gives
// times, a strategy is chosen from how many times were found, the times are sorted and thinned
// into marks, and near-duplicates are dropped by their signatures. The params and marks are then
// checked as JSON text. The last tests cover the regions, names, filters and times of on-demand
// frames.
TEST(SceneBudget, FollowsTheCurveAndRecordsWhatTheDurationGave) {
  struct Case {
    std::optional<std::int64_t> duration_ms;
    int used;
    std::optional<int> recorded;
  };
  // Up to 30 s the budget is one mark per second, with at least 1. From there the values lie on a
  // line from 30 marks at 30 s to 100 at 600 s: for 60 s, 30 + 70 * 30 / 570 = 33.7, so 34.
  // Missing, zero and negative durations all use 100, but a missing one is recorded as null and
  // the others as 0.
  const Case cases[] = {
      {400, 1, 1},           {10'000, 10, 10},   {30'000, 30, 30},     {60'000, 34, 34},  {120'000, 41, 41},
      {300'000, 63, 63},     {600'000, 100, 100}, {7'200'000, 100, 100}, {100, 1, 1},      {std::nullopt, 100, std::nullopt},
      {0, 100, 0},           {-5'000, 100, 0},
  };
  for (const auto& c : cases) {
    auto budget = mark_budget(c.duration_ms);
    EXPECT_EQ(budget.used, c.used) << c.duration_ms.value_or(-1);
    EXPECT_EQ(budget.recorded, c.recorded) << c.duration_ms.value_or(-1);
  }
}

TEST(SceneLog, ReadsShowinfoTimesAndSkipsWhatIsNotATime) {
  const std::string log =
      "[Parsed_showinfo_2 @ 0x1] n:   0 pts:      0 pts_time:0       duration:512\n"
      "[Parsed_showinfo_2 @ 0x1] n:   1 pts:  15360 pts_time:1.5     duration:512\r\n"
      "frame=  10 fps=0.0 q=-0.0 size=N/A\n"
      "[Parsed_showinfo_2 @ 0x1] n:   2 pts: 1 pts_time:  2.0005 pos: 9 pts_time:7\n"
      "pts_time:-1\npts_time:nan\npts_time:inf\npts_time:abc\npts_time:\n"
      "pts_time:12.3456";
  // Seconds become rounded milliseconds: 2.0005 s is 2000.5 ms and gives 2001, and 12.3456 s gives
  // 12346. Spaces after the colon are skipped, only the first pts_time of a line counts, and the
  // last line needs no line end. Negative, non-finite and unreadable values are passed over.
  EXPECT_EQ(parse_pts_times(log), (Times{0, 1500, 2001, 12346}));
  EXPECT_EQ(parse_pts_times(""), Times{});
}

TEST(SceneSampling, TakesEvenlyWithBothEnds) {
  const Times ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(sample_evenly(ten, 0), Times{});
  EXPECT_EQ(sample_evenly(ten, 1), Times{0});
  EXPECT_EQ(sample_evenly(ten, 2), (Times{0, 9}));
  // The step is 9 / 3 = 3 positions, which lands on both ends.
  EXPECT_EQ(sample_evenly(ten, 4), (Times{0, 3, 6, 9}));
  EXPECT_EQ(sample_evenly(ten, 5), (Times{0, 2, 5, 7, 9}));  // 2.25 -> 2, 4.5 -> 5 (halves away), 6.75 -> 7
  EXPECT_EQ(sample_evenly(ten, 10), ten);
  EXPECT_EQ(sample_evenly(ten, 50), ten);
  // A quarter of 10001 is 2500.25, and the fourth time, 7500.75, comes out as 7500: fractions are
  // cut, not rounded. No time falls on the end itself.
  EXPECT_EQ(uniform_sample_times(0, 4, 10'001, 4), (Times{0, 2500, 5000, 7500}));
}

TEST(SceneCandidates, ChoosesTheStrategyByHowManyTimesEachRunFound) {
  auto times = [](int n) {
    Times t(n);
    std::iota(t.begin(), t.end(), 0);
    for (auto& v : t) v *= 100;
    return t;
  };
  const MarkBudget budget{4, 4};
  struct Case {
    int scene_changes;
    std::optional<int> keyframes;
    const char* strategy;
  };
  // With 8 scene changes no key-frame times are given and scene-change stands. With 7, twelve key
  // frames win but five do not. Two scene changes still beat one key frame, while one time from
  // each side is too few and leads to uniform.
  const Case cases[] = {
      {8, std::nullopt, "scene-change"}, {7, 12, "keyframe"}, {7, 5, "scene-change"}, {1, 3, "keyframe"},
      {2, 1, "scene-change"},            {1, 1, "uniform"},   {0, 0, "uniform"},
  };
  for (const auto& c : cases) {
    std::optional<Times> keyframes;
    if (c.keyframes) keyframes = times(*c.keyframes);
    auto choice = choose_candidates(times(c.scene_changes), keyframes, budget, 4'000);
    EXPECT_EQ(choice.strategy, c.strategy) << c.scene_changes << " / " << c.keyframes.value_or(-1);
  }
  // Uniform times come from the duration and the budget, 4000 / 4 = 1000 ms apart. Without a
  // usable duration, missing or 0, there is nothing to divide and the list is empty.
  EXPECT_EQ(choose_candidates({0}, Times{0}, budget, 4'000).times, (Times{0, 1000, 2000, 3000}));
  EXPECT_EQ(choose_candidates({0}, Times{0}, MarkBudget{100, std::nullopt}, std::nullopt).times, Times{});
  EXPECT_EQ(choose_candidates({0}, Times{0}, MarkBudget{100, 0}, 0).times, Times{});
}

TEST(SceneCandidates, SelectionSortsDropsRepeatsThinsAndLabelsTheFirstFrame) {
  // Sorting and dropping the repeated 300 leaves 0, 300, 600, 900 and 1200. Those five are the
  // candidates, counted before thinning; three of five are positions 0, 2 and 4. Frame paths are
  // still empty at this point.
  auto selection = select_scene_marks({900, 0, 300, 300, 600, 1200}, 3, "scene-change");
  EXPECT_EQ(selection.candidates, 5u);
  EXPECT_EQ(selection.marks, (std::vector<core::SceneMark>{
                                 {0, "", "first-frame"}, {600, "", "scene-change"}, {1200, "", "scene-change"}}));
  auto later = select_scene_marks({500, 1500}, 10, "keyframe");
  EXPECT_EQ(later.marks.front().reason, "keyframe") << "only a mark at 0 is the first frame";
}

// All bytes are equal, so the mean difference between two such signatures is simply the difference
// of their values.
Signature filled(std::uint8_t value) {
  Signature signature;
  signature.fill(value);
  return signature;
}

TEST(SceneDuplicates, DropsAMarkCloseToTheLastKeptOneOnly) {
  Signature almost = filled(100);
  for (int i = 0; i < 511 / 2; ++i) almost[i] = 102;  // 255 bytes differ by 2: mean 1.99
  Signature just = filled(100);
  for (auto& b : just) b = 102;                        // mean exactly 2.0: kept
  struct Case {
    const char* name;
    std::vector<std::optional<Signature>> signatures;
    std::vector<bool> keep;
  };
  // Each signature is compared with the last kept one that has a signature. In 100, 101, 102, 103
  // the 101 is dropped and 100 stays the reference, so 102 differs by 2 and is kept, and 103 is
  // then measured against 102. Comparing with the direct neighbour instead would let a slow fade
  // lose all but its first frame.
  const Case cases[] = {
      {"below 2.0 is a duplicate", {filled(100), almost}, {true, false}},
      {"2.0 is not", {filled(100), just}, {true, true}},
      {"the reference stays after a drop", {filled(100), filled(101), filled(102), filled(103)}, {true, false, true, false}},
      {"like an earlier frame but not the last kept", {filled(0), filled(200), filled(0)}, {true, true, true}},
      {"no signature is kept and is no reference", {filled(50), std::nullopt, filled(50)}, {true, true, false}},
      {"no reference yet", {std::nullopt, filled(9), filled(9)}, {true, true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_distinct(c.signatures), c.keep) << c.name;
}

TEST(SceneParams, AreSortedCompactAndKeepTheFixedFloats) {
  // This compares text, so the sorted keys, the missing spaces and "2.0" rather than "2" are all
  // part of the check.
  EXPECT_EQ(scene_params_json(mark_budget(60'000), 12, "keyframe"),
            R"({"budget":34,"candidates":12,"dedupDelta":2.0,"strategy":"keyframe","threshold":0.2,"width":512})");
  EXPECT_EQ(scene_params_json(mark_budget(std::nullopt), 0, "uniform"),
            R"({"budget":null,"candidates":0,"dedupDelta":2.0,"strategy":"uniform","threshold":0.2,"width":512})");
}

TEST(SceneMarksJson, WritesCompactlyAndReadsLeniently) {
  const std::vector<core::SceneMark> marks = {{0, "frames/h/000.jpg", "first-frame"}, {1500, "frames/h/001.jpg", "keyframe"}};
  const std::string text = core::scene_marks_json(marks);
  EXPECT_EQ(text, R"([{"tMs":0,"frameRelPath":"frames/h/000.jpg","reason":"first-frame"},)"
                  R"({"tMs":1500,"frameRelPath":"frames/h/001.jpg","reason":"keyframe"}])");
  EXPECT_EQ(core::scene_marks_json({}), "[]");
  EXPECT_EQ(core::parse_scene_marks(text), marks);
  // Keys may come in another order and unknown ones are ignored.
  EXPECT_EQ(core::parse_scene_marks(R"([{"reason":"uniform","extra":1,"tMs":5,"frameRelPath":"p"}])"),
            (std::vector<core::SceneMark>{{5, "p", "uniform"}}));
  // One bad entry empties the whole list, as in the last case, where a valid mark is followed by a
  // 3. A time must be a JSON integer: neither "1" nor 1.5 is accepted.
  for (const char* bad : {"", "nope", "{}", R"([{"tMs":1,"frameRelPath":"p"}])", R"([{"tMs":"1","frameRelPath":"p","reason":"r"}])",
                          R"([{"tMs":1.5,"frameRelPath":"p","reason":"r"}])", R"([{"tMs":1,"frameRelPath":"p","reason":"r"},3])"}) {
    EXPECT_TRUE(core::parse_scene_marks(bad).empty()) << bad;
  }
}

TEST(SceneNumbers, PrintInTheirShortestDecimalForm) {
  EXPECT_EQ(seconds_text(0), "0");
  EXPECT_EQ(seconds_text(1500), "1.5");
  EXPECT_EQ(seconds_text(12345), "12.345");
  EXPECT_EQ(seconds_text(7000), "7");
  EXPECT_EQ(decimal_text(0.2), "0.2");
  // Small values must be written out in full; a common shortest form would be 1e-05.
  EXPECT_EQ(decimal_text(0.00001), "0.00001");
}

TEST(CueFrames, RegionsAreClampedOrIgnored) {
  struct Case {
    std::optional<FrameRegion> region;
    std::optional<FrameRegion> used;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The corner is clamped to 0..1 first and the size then to what is left, so -1, -1, 5, 5 becomes
  // the whole picture. A region that is left too thin, or that contains NaN, is ignored and not
  // treated as an error.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {FrameRegion{0.1, 0.2, 0.3, 0.4}, FrameRegion{0.1, 0.2, 0.3, 0.4}},
      {FrameRegion{-1, 2, 5, 5}, std::nullopt},  // y clamped to 1 leaves no height
      {FrameRegion{-1, -1, 5, 5}, FrameRegion{0, 0, 1, 1}},
      {FrameRegion{0, 0, 0.009, 1}, std::nullopt},
      {FrameRegion{0, 0, 1, -3}, std::nullopt},
      {FrameRegion{nan, 0, 1, 1}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(used_region(c.region), c.used);
  auto clipped = used_region(FrameRegion{0.9, 0, 0.5, 1});
  ASSERT_TRUE(clipped);
  // In binary floating point 1 - 0.9 is not exactly 0.1, so equality would fail here.
  EXPECT_NEAR(clipped->w, 0.1, 1e-12);
}

TEST(CueFrames, NamesCarryTimeWidthAndRegionAndFiltersFollowThem) {
  const auto wide = used_region(FrameRegion{0.1, 0, 0.5, 1});
  const auto edge = used_region(FrameRegion{0.9, 0, 0.5, 1});
  struct Case {
    std::int64_t t;
    std::optional<std::uint32_t> width;
    std::optional<FrameRegion> region;
    const char* name;
    const char* filters;
  };
  // A missing width means 1280, while 0 means native size: "wnat" in the name and no scale filter.
  // Times are padded to nine digits but longer ones are not cut. The crop comes before the scale,
  // so the width applies to the cropped picture, and -2 lets ffmpeg pick an even height that keeps
  // the proportions.
  const Case cases[] = {
      {12345, std::nullopt, wide, "cue-000012345-w1280-r100_0_500_1000.jpg", "crop=iw*0.5:ih*1:iw*0.1:ih*0,scale=1280:-2"},
      {7, 0, std::nullopt, "cue-000000007-wnat.jpg", ""},
      {7, 640, std::nullopt, "cue-000000007-w640.jpg", "scale=640:-2"},
      {1'234'567'890, 0, wide, "cue-1234567890-wnat-r100_0_500_1000.jpg", "crop=iw*0.5:ih*1:iw*0.1:ih*0"},
      {0, 64, edge, "cue-000000000-w64-r900_0_100_1000.jpg", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cue_file_name(c.t, c.width, c.region), c.name);
    // The edge region has no expected filter text, because its width of 1 - 0.9 is not exactly
    // 0.1; the name still rounds it to 100.
    if (c.filters) {
      EXPECT_EQ(cue_filters(c.width, c.region), c.filters);
    }
  }
}

TEST(CueFrames, TimesAreNonNegativeDistinctAndAtMostFifty) {
  EXPECT_EQ(cue_times({500, -5, 100, 500, 0}), (Times{0, 100, 500}));
  Times seventy(70);
  std::iota(seventy.begin(), seventy.end(), 0);
  std::reverse(seventy.begin(), seventy.end());
  // The 70 times arrive in reverse. Keeping both 0 and 69 shows that they are sorted and thinned
  // across the whole range, not cut off after the first 50.
  auto served = cue_times(seventy);
  EXPECT_EQ(served.size(), 50u);
  EXPECT_EQ(served.front(), 0);
  EXPECT_EQ(served.back(), 69);
}

}  // namespace
}  // namespace quorvane::scenes
