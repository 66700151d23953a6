// The render plan: kept ranges from a draft, the compiled filter graphs and the stitch windows.
#include "core/render_plan.hpp"

#include <gtest/gtest.h>

namespace quorvane::core {
namespace {

TEST(PlanTimeline, TurnsSegmentsIntoKeptMillisecondRanges) {
  struct Case {
    std::vector<double> cuts;
    std::vector<std::string> deleted;
    std::uint64_t duration_ms;
    double l, r;
    std::vector<KeptRange> expected;
  };
  const Case cases[] = {
      {{}, {}, 10000, 0, 1, {{0, 10000}}},
      {{0.3, 0.6}, {}, 10000, 0, 1, {{0, 10000}}},
      {{0.6, 0.3}, {"0.300"}, 10000, 0, 1, {{0, 3000}, {6000, 10000}}},
      {{0.15, 0.3, 0.4}, {"0.150", "0.300"}, 10000, 0, 1, {{0, 1500}, {4000, 10000}}},
      {{0.0005, 0.5}, {"0.000"}, 10000, 0, 1, {{5000, 10000}}},
      // Within 0.001 of the trim edge the cut is ignored, so the first segment starts at 0.2.
      {{0.2005, 0.5}, {"0.200"}, 10000, 0.2, 0.8, {{5000, 8000}}},
      {{0.5}, {"0.000", "0.500"}, 10000, 0, 1, {}},
      {{0.5}, {"9.999"}, 1000, 0, 1, {{0, 1000}}},
      // 19 ms is dropped, 20 ms stays.
      {{0.019}, {"0.019"}, 1000, 0, 1, {}},
      {{0.02}, {"0.020"}, 1000, 0, 1, {{0, 20}}},
      // Halves round away from zero: 0.25 x 10 ms = 2.5 -> 3.
      {{}, {}, 10, 0.25, 1, {}},
      {{}, {}, 100, 0.125, 0.875, {{13, 88}}},
      // A section a draft of the older page deleted by its key "0.759" (0.7585 is "0.758" exactly).
      {{0.7585}, {"0.759"}, 28690, 0, 1, {{0, 21761}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_timeline(c.cuts, c.deleted, c.duration_ms, c.l, c.r), c.expected)
        << "cuts " << c.cuts.size() << " deleted " << c.deleted.size() << " d " << c.duration_ms;
  }
}

TEST(CompileTimelineFilter, WritesTheNormalisedGraph) {
  auto one = compile_timeline_filter({{{{0, 1500}, {4000, 9000}}, true}}, 1920, 1080, 30);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->segments, 2u);
  EXPECT_EQ(one->graph,
            "[0:v]trim=start=0.000:end=1.500,setpts=PTS-STARTPTS,scale=1920:1080:force_original_aspect_ratio="
            "decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,setsar=1,fps=30[v0];[0:a]atrim=start=0.000:end=1.500,"
            "asetpts=PTS-STARTPTS,aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a0];[0:v]trim="
            "start=4.000:end=9.000,setpts=PTS-STARTPTS,scale=1920:1080:force_original_aspect_ratio=decrease,pad="
            "1920:1080:(ow-iw)/2:(oh-ih)/2,setsar=1,fps=30[v1];[0:a]atrim=start=4.000:end=9.000,asetpts=PTS-"
            "STARTPTS,aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a1];[v0][a0][v1][a1]concat="
            "n=2:v=1:a=1[v][a]");

  // A stitch of A (audio) 0-2 s and B (silent) 1-2.5 s at 1280x720, 30 fps.
  auto windows = stitch_clip_windows({{0, 2000, true}, {1000, 2500, false}});
  ASSERT_TRUE(windows);
  auto stitched = compile_timeline_filter(*windows, 1280, 720, 30);
  ASSERT_TRUE(stitched);
  EXPECT_EQ(stitched->graph,
            "[0:v]trim=start=0.000:end=2.000,setpts=PTS-STARTPTS,scale=1280:720:force_original_aspect_ratio="
            "decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2,setsar=1,fps=30[v0];[0:a]atrim=start=0.000:end=2.000,"
            "asetpts=PTS-STARTPTS,aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a0];[1:v]trim="
            "start=1.000:end=2.500,setpts=PTS-STARTPTS,scale=1280:720:force_original_aspect_ratio=decrease,pad="
            "1280:720:(ow-iw)/2:(oh-ih)/2,setsar=1,fps=30[v1];anullsrc=channel_layout=stereo:sample_rate=48000,"
            "atrim=0:1.500,asetpts=PTS-STARTPTS[a1];[v0][a0][v1][a1]concat=n=2:v=1:a=1[v][a]");

  // A clip that keeps nothing still holds its input index.
  auto skipped = compile_timeline_filter({{{}, true}, {{{0, 1000}}, true}}, 640, 360, 25);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->segments, 1u);
  EXPECT_TRUE(skipped->graph.starts_with("[1:v]trim=start=0.000:end=1.000,")) << skipped->graph;
  EXPECT_TRUE(skipped->graph.ends_with("[v0][a0]concat=n=1:v=1:a=1[v][a]")) << skipped->graph;
}

TEST(CompileTimelineFilter, RefusesPlansWithoutContent) {
  const std::vector<std::pair<std::vector<PlanClip>, std::string>> cases = {
      {{}, "invalid edit draft: timeline plan needs at least one clip"},
      {{{{}, true}, {{}, false}}, "invalid edit draft: timeline plan is empty (every clip fully deleted or too short)"},
      {{{{{0, 10}}, true}, {{{500, 500}}, true}}, "invalid edit draft: timeline clip 1 has an empty window: start=500 end=500"},
  };
  for (const auto& [clips, message] : cases) {
    auto compiled = compile_timeline_filter(clips, 1920, 1080, 30);
    ASSERT_FALSE(compiled) << message;
    EXPECT_EQ(compiled.error().text(), message);
  }
}

TEST(CompileEditFilter, CutsOnlyTheStreamsTheFileHas) {
  const std::vector<KeptRange> ranges{{0, 1500}, {3000, 4000}};
  EXPECT_EQ(compile_edit_filter(ranges, true, true),
            "[0:v]trim=start=0.000:end=1.500,setpts=PTS-STARTPTS[v0];[0:a]atrim=start=0.000:end=1.500,asetpts=PTS-"
            "STARTPTS[a0];[0:v]trim=start=3.000:end=4.000,setpts=PTS-STARTPTS[v1];[0:a]atrim=start=3.000:end=4.000,"
            "asetpts=PTS-STARTPTS[a1];[v0][a0][v1][a1]concat=n=2:v=1:a=1[v][a]");
  EXPECT_EQ(compile_edit_filter({{0, 1000}}, false, true),
            "[0:a]atrim=start=0.000:end=1.000,asetpts=PTS-STARTPTS[a0];[a0]concat=n=1:v=0:a=1[a]");
  EXPECT_EQ(compile_edit_filter({{0, 1000}}, true, false),
            "[0:v]trim=start=0.000:end=1.000,setpts=PTS-STARTPTS[v0];[v0]concat=n=1:v=1:a=0[v]");
}

TEST(StitchClipWindows, StopsAtTheFirstEmptyWindow) {
  auto two = stitch_clip_windows({{0, 1, true}, {10, 20, false}});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].ranges, (std::vector<KeptRange>{{0, 1}}));
  EXPECT_FALSE((*two)[1].has_audio);

  const std::vector<std::pair<std::vector<StitchWindow>, std::string>> cases = {
      {{{0, 5000, true}, {3000, 3000, true}, {9, 1, true}},
       "invalid edit draft: stitch clip 1 has an empty window: in=3000 out=3000"},
      {{{5000, 5000, true}}, "invalid edit draft: stitch clip 0 has an empty window: in=5000 out=5000"},
  };
  for (const auto& [windows, message] : cases) {
    auto planned = stitch_clip_windows(windows);
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().text(), message);
  }
}

TEST(NumberAfterLabel, ReadsTheNumberUpToWhiteSpaceOrBar) {
  const std::vector<std::tuple<std::string, std::string, std::optional<double>>> cases = {
      {"[silencedetect @ 0x1] silence_start: 2.5004", "silence_start:", 2.5004},
      {"[silencedetect @ 0x1] silence_end: 4.0006 | silence_duration: 1.5", "silence_end:", 4.0006},
      {"[silencedetect @ 0x1] silence_end: 4|silence_duration: 1.5", "silence_end:", 4.0},
      {"silence_start: -0.0125", "silence_start:", -0.0125},
      {"silence_start:+3", "silence_start:", 3.0},
      {"silence_start: abc", "silence_start:", std::nullopt},
      {"silence_start:   ", "silence_start:", std::nullopt},
      {"silence_start: +-3", "silence_start:", std::nullopt},
      {"no label here 2.5", "silence_end:", std::nullopt},
  };
  for (const auto& [line, label, expected] : cases) EXPECT_EQ(number_after_label(line, label), expected) << line;
}

}  // namespace
}  // namespace quorvane::core
