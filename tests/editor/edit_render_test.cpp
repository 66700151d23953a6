// Edit renders with real ffmpeg: the kept stretches become a new "(edited)" item, progress
// carries the item's id, a cancel or a failure leaves no file, overlapping renders of one item
// both finish.
#include "editor/edit_render.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

#include "core/edit_drafts.hpp"
#include "library/thumbnails.hpp"
#include "runtime/digest.hpp"
#include "editor_fixture.hpp"

namespace quorvane::testing {
namespace {

class EditRenderTest : public EditorTest {
 protected:
  void save_draft(const std::string& media_id, const std::string& json) {
    auto draft = read_strict<core::EditSet>(json);
    ASSERT_TRUE(draft) << draft.error();
    auto saved = core::save_edit_set(store(), media_id, *draft);
    ASSERT_TRUE(saved) << saved.error().text();
  }

  // Keeps 0-1.5 s and 3-4 s of a 10 s item: cuts at 0.15, 0.3, 0.4; [0.15, 0.3) and [0.4, 1) go.
  void keep_two_stretches(const std::string& media_id) {
    save_draft(media_id, R"({"v":1,"cuts":[0.15,0.3,0.4],"deleted":["0.150","0.400"],"removedLines":[],)"
                         R"("trim":{"l":0,"r":1},"clips":[]})");
  }
};

TEST_F(EditRenderTest, KeptStretchesBecomeANewEditedItemWithProgress) {
  const auto source = import("clip10.mp4", "Standup");
  keep_two_stretches(source.id);

  auto rendered = editor::render_edits(env(), source.id);
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_EQ(rendered->title, "Standup (edited)");
  EXPECT_EQ(rendered->source, "edit");
  EXPECT_NE(rendered->id, source.id);
  EXPECT_EQ(*text("SELECT edited_from FROM media_items WHERE id = '" + rendered->id + "'"), source.id);
  const auto probed = probe_file(file_of(*rendered));
  EXPECT_NEAR(probed.seconds, 2.5, 0.05);
  EXPECT_EQ(probed.size, "320x240");
  EXPECT_TRUE(probed.audio);

  const auto progress = events("editor:render-progress");
  ASSERT_FALSE(progress.empty());
  for (const auto& event : progress) {
    EXPECT_EQ(event["mediaId"], source.id);
    EXPECT_GE(event["fraction"].get<double>(), 0.0);
    EXPECT_LE(event["fraction"].get<double>(), 1.0);
  }
  EXPECT_FALSE(render_folder_exists());
  // The source and its draft are as they were: the file's bytes still hash to its row's digest.
  ASSERT_TRUE(std::filesystem::exists(file_of(source)));
  std::ifstream in(file_of(source), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(sha256_hex(bytes), source.sha256) << "the render wrote over its source";
  auto draft = core::load_edit_set(store(), source.id);
  ASSERT_TRUE(draft && *draft);
  EXPECT_EQ((*draft)->deleted, (std::vector<std::string>{"0.150", "0.400"}));
}

// The render's ffmpeg writes the item's thumbnail itself: the library's picture of the output (a
// second in, or the first frame of an output shorter than that), 640 wide, moved in under the
// content's name, and nothing left in the work folder.
TEST_F(EditRenderTest, TheThumbnailIsTheLibrarysPictureOfTheOutput) {
  const auto source = import("clip10.mp4", "Pictured");
  struct Case {
    const char* name;
    const char* draft;
    double seconds;
  };
  const Case cases[] = {
      {"two stretches", R"({"v":1,"cuts":[0.15,0.3,0.4],"deleted":["0.150","0.400"],"removedLines":[],)"
                        R"("trim":{"l":0,"r":1},"clips":[]})", 2.5},
      {"shorter than a second", R"({"v":1,"cuts":[],"deleted":[],"removedLines":[],"trim":{"l":0,"r":0.05},)"
                                R"("clips":[]})", 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_draft(source.id, c.draft);
    auto rendered = editor::render_edits(env(), source.id);
    ASSERT_TRUE(rendered) << rendered.error();
    EXPECT_NEAR(probe_file(file_of(*rendered)).seconds, c.seconds, 0.1);
    ASSERT_EQ(rendered->thumb_path, "thumbnails/" + rendered->sha256 + ".jpg");
    const auto thumbnail = media_root_ / *rendered->thumb_path;
    EXPECT_EQ(probe_file(thumbnail).size, "640x480");
    // Against the picture the library makes from the rendered file: the same frame (the one
    // encoded from it differs only by the encoding), where any other frame is far off.
    const auto expected = media_root_ / (rendered->sha256 + "-expected.jpg");
    ASSERT_TRUE(library::make_thumbnail_file(file_of(*rendered), expected, "video"));
    auto compared = run_tool("ffmpeg", {"-hide_banner", "-i", thumbnail.string(), "-i", expected.string(), "-lavfi",
                                        "psnr", "-f", "null", "-"});
    const auto at = compared.stderr_text.find("average:");
    ASSERT_NE(at, std::string::npos) << compared.stderr_text;
    EXPECT_GT(std::atof(compared.stderr_text.c_str() + at + 8), 30.0) << compared.stderr_text;
    EXPECT_FALSE(render_folder_exists());
  }
}

TEST_F(EditRenderTest, OnlyTheStreamsTheSourceHasAreRendered) {
  const auto silent = import("b360.mp4", "");
  exec("UPDATE media_items SET title = NULL WHERE id = '" + silent.id + "'");
  save_draft(silent.id, R"({"v":1,"cuts":[0.5],"deleted":["0.500"],"removedLines":[],"trim":{"l":0,"r":1},)"
                        R"("clips":[{"id":"elsewhere","title":"","durationMs":1}]})");
  auto video = editor::render_edits(env(), silent.id);
  ASSERT_TRUE(video) << video.error();
  EXPECT_EQ(video->title, "Untitled (edited)");
  auto probed = probe_file(file_of(*video));
  EXPECT_NEAR(probed.seconds, 1.5, 0.1);
  EXPECT_FALSE(probed.audio);

  const auto voice = import("voice.m4a", "Voice");
  save_draft(voice.id, R"({"v":1,"cuts":[],"deleted":[],"removedLines":[],"trim":{"l":0.25,"r":0.75},"clips":[]})");
  auto audio = editor::render_edits(env(), voice.id);
  ASSERT_TRUE(audio) << audio.error();
  probed = probe_file(file_of(*audio));
  EXPECT_NEAR(probed.seconds, 1.0, 0.1);
  EXPECT_TRUE(probed.size.empty());
  EXPECT_TRUE(probed.audio);
}

TEST_F(EditRenderTest, RefusalsNameTheirReason) {
  const auto source = import("clip10.mp4", "Clip");
  auto refused = [&](const std::string& id) {
    auto rendered = editor::render_edits(env(), id);
    EXPECT_FALSE(rendered);
    return rendered ? std::string() : rendered.error();
  };
  EXPECT_EQ(refused(source.id), "no edit draft to render");
  save_draft("ghost", R"({"v":1,"cuts":[],"deleted":[],"removedLines":[],"trim":{"l":0,"r":1},"clips":[]})");
  EXPECT_EQ(refused("ghost"), "media item ghost not found");
  save_draft(source.id, R"({"v":1,"cuts":[0.5],"deleted":["0.000","0.500"],"removedLines":[],"trim":{"l":0,"r":1},)"
                        R"("clips":[]})");
  EXPECT_EQ(refused(source.id), "invalid edit draft: render plan is empty (all segments deleted or too short)");
  save_draft(source.id, R"({"v":1,"cuts":[],"deleted":[],"removedLines":[],"trim":{"l":0,"r":0.001},"clips":[]})");
  EXPECT_EQ(refused(source.id), "invalid edit draft: render plan is empty (all segments deleted or too short)");

  keep_two_stretches(source.id);
  env().free_space = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(524'287'999); };
  EXPECT_EQ(refused(source.id), "not enough free disk space to render (499 MB free, 500 MB required)");
  env().free_space = free_disk_bytes;

  std::filesystem::remove(file_of(source));
  EXPECT_EQ(refused(source.id), "source file missing for " + source.id);
  EXPECT_TRUE(events("editor:render-progress").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items WHERE source = 'edit'"), 0);
}

TEST_F(EditRenderTest, ACancelledRenderEndsWithTheRunnersTextAndLeavesNoFile) {
  const auto source = import("long.mp4", "Long");
  save_draft(source.id, R"({"v":1,"cuts":[],"deleted":[],"removedLines":[],"trim":{"l":0,"r":1},"clips":[]})");
  std::mutex mutex;
  std::condition_variable seen;
  bool started = false;
  app.subscribe([&](const shell::DeliveredEvent& event) {
    if (event.name != "editor:render-progress") return;
    std::lock_guard lock(mutex);
    started = true;
    seen.notify_all();
  });
  auto render = std::async(std::launch::async, [&] { return editor::render_edits(env(), source.id); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(seen.wait_for(lock, std::chrono::minutes(2), [&] { return started; }));
  }
  EXPECT_TRUE(children.cancel(source.id));
  auto rendered = render.get();
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error(), "ffmpeg render exited with status signal: 9 (SIGKILL)");
  EXPECT_FALSE(render_folder_exists());
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items WHERE source = 'edit'"), 0);
}

TEST_F(EditRenderTest, TwoRendersOfOneItemAtOnceBothFinish) {
  const auto source = import("clip10.mp4", "Twice");
  keep_two_stretches(source.id);
  auto first = std::async(std::launch::async, [&] { return editor::render_edits(env(), source.id); });
  auto second = std::async(std::launch::async, [&] { return editor::render_edits(env(), source.id); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NEAR(probe_file(file_of(*a)).seconds, 2.5, 0.05);
  EXPECT_NEAR(probe_file(file_of(*b)).seconds, 2.5, 0.05);
  EXPECT_FALSE(render_folder_exists());
}

}  // namespace
}  // namespace quorvane::testing
