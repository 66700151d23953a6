// Timeline renders and stitches with real ffmpeg: pieces normalised to one clip's size and
// rate, silent audio for clips without sound, titles, and the refusals.
#include "editor/timeline_render.hpp"

#include <gtest/gtest.h>

#include "core/edit_drafts.hpp"
#include "editor_fixture.hpp"
#include "library/media_import.hpp"

namespace quorvane::testing {
namespace {

class TimelineRenderTest : public EditorTest {
 protected:
  void save_draft(const std::string& media_id, const std::string& json) {
    auto draft = read_strict<core::EditSet>(json);
    ASSERT_TRUE(draft) << draft.error();
    ASSERT_TRUE(core::save_edit_set(store(), media_id, *draft));
  }
  std::string refused_stitch(const std::vector<editor::StitchClipArg>& args) {
    auto stitched = editor::stitch_media(env(), args);
    EXPECT_FALSE(stitched);
    return stitched ? std::string() : stitched.error();
  }
};

TEST_F(TimelineRenderTest, StitchNormalisesToTheFirstClipAndGivesSilentClipsSilence) {
  const auto a = import("a720.mp4", "Demo");
  const auto b = import("b360.mp4", "Quiet");
  auto stitched = editor::stitch_media(env(), {{a.id, 0, 2000}, {b.id, 1000, 2500}});
  ASSERT_TRUE(stitched) << stitched.error();
  EXPECT_EQ(stitched->title, "Demo + 1 more (stitched)");
  EXPECT_EQ(stitched->source, "edit");
  EXPECT_EQ(*text("SELECT edited_from FROM media_items WHERE id = '" + stitched->id + "'"), a.id);
  const auto probed = probe_file(file_of(*stitched));
  EXPECT_NEAR(probed.seconds, 3.5, 0.1);
  EXPECT_EQ(probed.size, "1280x720");
  EXPECT_TRUE(probed.audio);
  // The render's own file was moved in: the row describes the bytes in the library.
  EXPECT_EQ(stitched->width, 1280);
  EXPECT_EQ(stitched->height, 720);
  EXPECT_EQ(stitched->size_bytes, static_cast<std::int64_t>(std::filesystem::file_size(file_of(*stitched))));
  EXPECT_EQ(library::hash_file_sha256(file_of(*stitched)), stitched->sha256);
  // B's stretch is silent: the loudest sample after 2.1 s is far below the tone's.
  auto volume = run_tool("ffmpeg", {"-hide_banner", "-ss", "2.1", "-i", file_of(*stitched).string(), "-af",
                                    "volumedetect", "-vn", "-f", "null", "-"});
  EXPECT_NE(volume.stderr_text.find("max_volume: -91"), std::string::npos) << volume.stderr_text;
  for (const auto& event : events("editor:render-progress")) EXPECT_EQ(event["mediaId"], a.id);
  EXPECT_FALSE(render_folder_exists());
}

TEST_F(TimelineRenderTest, StitchRefusals) {
  const auto a = import("a720.mp4", "Demo");
  const auto voice = import("voice.m4a", "Voice");
  EXPECT_EQ(refused_stitch({}), "stitch needs at least one clip");
  EXPECT_EQ(refused_stitch({{a.id, 5000, 5000}}), "invalid edit draft: stitch clip 0 has an empty window: in=5000 out=5000");
  EXPECT_EQ(refused_stitch({{a.id, std::nullopt, std::nullopt}, {voice.id, 0, 10}}),
            "stitch supports video clips only (item " + voice.id + " is audio)");
  EXPECT_EQ(refused_stitch({{"nope", 0, 10}}), "media item nope not found");
}

TEST_F(TimelineRenderTest, ATrayRendersEachClipByItsOwnEditsAndTheOwnerByTheDraft) {
  const auto owner = import("a720.mp4", "Owner");
  const auto other = import("b360.mp4", "Other");
  // The owner keeps its first half (1.5 s) by the draft's top level, whatever its tray entry
  // says; the other clip keeps [0.5, 1) of its 3 s by its own edits (1.5 s).
  save_draft(owner.id, R"({"v":1,"cuts":[0.5],"deleted":["0.500"],"removedLines":[],"trim":{"l":0,"r":1},"clips":[)"
                       R"({"id":")" + owner.id + R"(","title":"Owner","durationMs":3000,)"
                       R"("edits":{"trim":{"l":0.9,"r":1}}},)"
                       R"({"id":")" + other.id + R"(","title":"Other","durationMs":3000,)"
                       R"("edits":{"cuts":[0.5],"deleted":["0.000"]}}]})");
  auto rendered = editor::render_timeline(env(), owner.id);
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_EQ(rendered->title, "Owner (timeline)");
  const auto probed = probe_file(file_of(*rendered));
  EXPECT_NEAR(probed.seconds, 3.0, 0.1);
  EXPECT_EQ(probed.size, "1280x720");
  EXPECT_TRUE(probed.audio);
}

TEST_F(TimelineRenderTest, AFirstClipThatKeepsNothingLetsTheNextDecideTheFormat) {
  const auto owner = import("a720.mp4", "Owner");
  const auto other = import("b360.mp4", "Other");
  save_draft(owner.id, R"({"v":1,"cuts":[],"deleted":[],"removedLines":[],"trim":{"l":0,"r":1},"clips":[)"
                       R"({"id":")" + other.id + R"(","title":"","durationMs":0,"edits":{"deleted":["0.000"]}},)"
                       R"({"id":")" + other.id + R"(","title":"","durationMs":0}]})");
  auto rendered = editor::render_timeline(env(), owner.id);
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_EQ(rendered->title, "Untitled (timeline)");
  const auto probed = probe_file(file_of(*rendered));
  EXPECT_EQ(probed.size, "640x360");
  EXPECT_NEAR(probed.seconds, 3.0, 0.1);
}

TEST_F(TimelineRenderTest, TimelineRefusals) {
  const auto owner = import("a720.mp4", "Owner");
  const auto voice = import("voice.m4a", "Voice");
  auto refused = [&] {
    auto rendered = editor::render_timeline(env(), owner.id);
    EXPECT_FALSE(rendered);
    return rendered ? std::string() : rendered.error();
  };
  EXPECT_EQ(refused(), "no edit draft for " + owner.id);
  save_draft(owner.id, R"({"v":1,"cuts":[],"deleted":[],"removedLines":[],"trim":{"l":0,"r":1},"clips":[]})");
  EXPECT_EQ(refused(), "the draft has no clip tray — render_edits handles a single clip");
  save_draft(owner.id, R"({"v":1,"cuts":[],"deleted":["0.000"],"removedLines":[],"trim":{"l":0,"r":1},"clips":[)"
                       R"({"id":")" + owner.id + R"(","title":"","durationMs":0}]})");
  EXPECT_EQ(refused(), "the timeline has no kept content (everything is deleted)");
  save_draft(owner.id, R"({"v":1,"cuts":[],"deleted":[],"removedLines":[],"trim":{"l":0,"r":1},"clips":[)"
                       R"({"id":")" + voice.id + R"(","title":"","durationMs":0}]})");
  EXPECT_EQ(refused(), "the timeline supports video clips only (item " + voice.id + " is audio)");
}

}  // namespace
}  // namespace quorvane::testing
