// The render runner: ffmpeg's argument vector, progress lines, the space check, the work folder,
// and which render a cancel reaches.
#include "editor/render_runner.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <sys/stat.h>

#include "editor/media_probes.hpp"
#include "editor/render_workspace.hpp"
#include "editor_fixture.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

TEST(RenderArguments, AreInTheFixedOrder) {
  editor::RenderRequest request;
  request.inputs = {"/a.mp4", "/b.mp4"};
  request.graph = "G";
  request.audio_label = "[a]";
  request.output = "/out.mp4";
  EXPECT_EQ(editor::render_arguments(request),
            (std::vector<std::string>{"-hide_banner", "-y", "-i", "/a.mp4", "-i", "/b.mp4", "-filter_complex", "G",
                                      "-map", "[a]", "-c:a", "aac", "-progress", "pipe:1", "/out.mp4"}));
  request.video_label = "[v]";
  request.audio_label.reset();
  auto args = editor::render_arguments(request);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 8, args.begin() + 12),
            (std::vector<std::string>{"-map", "[v]", "-c:v", "libx264"}));

  // A thumbnail is a second output of the picture, one frame a second in; without a picture
  // there is none to take.
  request.thumbnail = "/out.jpg";
  EXPECT_EQ(editor::render_arguments(request),
            (std::vector<std::string>{
                "-hide_banner", "-y", "-i", "/a.mp4", "-i", "/b.mp4", "-filter_complex",
                "G;[v]split=2[render_v][render_still];[render_still]trim=start=1,trim=end_frame=1,"
                "scale=640:-2:flags=lanczos[render_thumbnail]",
                "-map", "[render_v]", "-c:v", "libx264", "-progress", "pipe:1", "/out.mp4", "-map", "[render_thumbnail]",
                "-frames:v", "1", "-q:v", "2", "/out.jpg"}));
  request.video_label.reset();
  request.audio_label = "[a]";
  EXPECT_EQ(editor::render_arguments(request).back(), "/out.mp4");
}

TEST(RenderProgress, ReportsEachNewOutTimeOnceAsAFractionOfTheExpectedLength) {
  editor::RenderProgress progress(3000);
  const std::vector<std::pair<std::string, std::optional<double>>> lines = {
      {"frame=10", std::nullopt},
      {"out_time_us=1500000", 0.5},
      {"out_time_ms=1500000", std::nullopt},  // the same value under the second key
      {"out_time=00:00:01.500000", std::nullopt},
      {"out_time_us=N/A", std::nullopt},
      {"out_time_us=-5", std::nullopt},
      {"out_time_us= +2400000 ", 0.8},
      {"out_time_ms=9000000", 1.0},
      {"out_time_us=12x", std::nullopt},
      {"out_time_us=99999999999999999999", std::nullopt},
  };
  for (const auto& [line, fraction] : lines) EXPECT_EQ(progress.fraction_for(line), fraction) << line;

  editor::RenderProgress silent(0);
  EXPECT_EQ(silent.fraction_for("out_time_us=1500000"), std::nullopt);
}

void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(ProbeOutput, ReadsSizesAndWholeFrameRates) {
  const std::vector<std::pair<std::string, std::optional<editor::VideoSize>>> sizes = {
      {"1280x720\n", editor::VideoSize{1280, 720}}, {"+640x360", editor::VideoSize{640, 360}},
      {"0x720", std::nullopt}, {"", std::nullopt}, {"1280", std::nullopt}, {"4294967296x10", std::nullopt}};
  for (const auto& [output, size] : sizes) EXPECT_EQ(editor::parse_video_size(output), size) << output;
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> rates = {
      {"25/1\n", 25}, {"24000/1001", 24}, {"30000/1001", 30}, {"30", 30}, {"0/0", std::nullopt},
      {"N/A", std::nullopt}, {"", std::nullopt}};
  for (const auto& [output, rate] : rates) EXPECT_EQ(editor::parse_frame_rate(output), rate) << output;

  // One probe tells a render plan the streams and the first video stream's rate.
  using editor::StreamPresence;
  struct Facts {
    std::string output;
    StreamPresence video, audio;
    std::optional<std::uint32_t> rate;
  };
  const std::vector<Facts> facts = {
      {"video,30000/1001\naudio,0/0\n", StreamPresence::Yes, StreamPresence::Yes, 30},
      {"audio,0/0\nvideo,25/1\nvideo,60/1\n", StreamPresence::Yes, StreamPresence::Yes, 25},
      {"video,0/0\n", StreamPresence::Yes, StreamPresence::No, std::nullopt},
      {"audio,0/0\ndata,0/0\n", StreamPresence::No, StreamPresence::Yes, std::nullopt},
      {"", StreamPresence::No, StreamPresence::No, std::nullopt},
  };
  for (const auto& f : facts) {
    const auto read = editor::parse_stream_facts(f.output);
    EXPECT_EQ(read.video, f.video) << f.output;
    EXPECT_EQ(read.audio, f.audio) << f.output;
    EXPECT_EQ(read.frame_rate, f.rate) << f.output;
  }
  EXPECT_EQ(editor::probe_stream_facts("/no/such/file.mp4").audio, StreamPresence::Unknown);

  core::MediaItem stored;
  stored.width = 640;
  stored.height = 360;
  EXPECT_EQ(editor::probe_video_size(stored, "/no/such/file.mp4"), (editor::VideoSize{640, 360}));
  EXPECT_EQ(editor::probe_video_size(core::MediaItem{}, "/no/such/file.mp4"), (editor::VideoSize{1920, 1080}));
}

// A render's stream probe runs once per file while the file stays what it was; any other file at
// the same path, an answer that was not had, or a change while probing means probing again.
TEST(StreamFactsMemo, ProbesAFileAgainOnlyWhenItIsAnotherFile) {
  TempDir dir;
  const auto clip = dir / "clip.mp4";
  const auto other = dir / "other.mp4";
  write_bytes(clip, "first");
  write_bytes(other, "other");
  int probes = 0;
  std::optional<editor::StreamFacts> answer;  // what the next probe answers
  std::function<void()> while_probing;
  const editor::StreamFactsMemo::Probe probe = [&](const fs::path&) {
    ++probes;
    if (while_probing) while_probing();
    return answer;
  };
  auto rate_of = [](const editor::StreamFacts& facts) { return facts.frame_rate.value_or(0); };
  editor::StreamFactsMemo memo(2);

  answer = editor::StreamFacts{editor::StreamPresence::Yes, editor::StreamPresence::No, 25};
  EXPECT_EQ(rate_of(memo.facts(clip, probe)), 25U);
  answer->frame_rate = 30;
  EXPECT_EQ(rate_of(memo.facts(clip, probe)), 25U);  // kept
  EXPECT_EQ(memo.facts(clip, probe).audio, editor::StreamPresence::No);
  EXPECT_EQ(probes, 1);

  write_bytes(clip, "rewritten in place");
  EXPECT_EQ(rate_of(memo.facts(clip, probe)), 30U);
  EXPECT_EQ(probes, 2);
  // Another file of the same size moved to the path.
  write_bytes(dir / "new.mp4", "rewritten in place");
  fs::rename(dir / "new.mp4", clip);
  answer->frame_rate = 24;
  EXPECT_EQ(rate_of(memo.facts(clip, probe)), 24U);
  EXPECT_EQ(probes, 3);

  // No answer (ffprobe did not run): nothing kept, unknown streams.
  answer.reset();
  EXPECT_EQ(memo.facts(other, probe).audio, editor::StreamPresence::Unknown);
  answer = editor::StreamFacts{editor::StreamPresence::Yes, editor::StreamPresence::Yes, 50};
  EXPECT_EQ(rate_of(memo.facts(other, probe)), 50U);
  EXPECT_EQ(probes, 5);

  // Written to while being probed: the answer is given but not kept.
  const auto busy = dir / "busy.mp4";
  write_bytes(busy, "growing");
  while_probing = [&] { std::ofstream(busy, std::ios::app) << "more"; };
  EXPECT_EQ(rate_of(memo.facts(busy, probe)), 50U);
  while_probing = nullptr;
  EXPECT_EQ(rate_of(memo.facts(busy, probe)), 50U);
  EXPECT_EQ(probes, 7);
  // Two files kept at most: clip, the oldest, went for busy.
  EXPECT_EQ(rate_of(memo.facts(clip, probe)), 50U);
  EXPECT_EQ(probes, 8);

  // A path that cannot be examined is probed each time.
  memo.facts(dir / "missing.mp4", probe);
  memo.facts(dir / "missing.mp4", probe);
  EXPECT_EQ(probes, 10);
}

TEST(RenderSpace, NeedsFiveHundredMegabytesWhenTheFreeSpaceIsKnown) {
  const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> cases = {
      {524'287'999, "not enough free disk space to render (499 MB free, 500 MB required)"},
      {0, "not enough free disk space to render (0 MB free, 500 MB required)"},
      {524'288'000, ""},
      {std::nullopt, ""},
  };
  for (const auto& [free, message] : cases) {
    auto checked = editor::check_render_space("/", "not enough free disk space to render",
                                              [free](const fs::path&) { return free; });
    EXPECT_EQ(checked ? "" : checked.error(), message);
  }
}

TEST(RenderOutput, GivesEachRenderItsOwnFileAndLeavesNothingBehind) {
  TempDir root;
  {
    auto first = editor::RenderOutput::create(root.path(), "m1-abc");
    auto second = editor::RenderOutput::create(root.path(), "m1-abc");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->path(), second->path());
    EXPECT_EQ(first->path().parent_path(), root / ".render-tmp");
    EXPECT_TRUE(first->path().filename().string().starts_with("m1-abc-"));
    EXPECT_EQ(first->path().extension(), ".mp4");
  }
  EXPECT_FALSE(fs::exists(root / ".render-tmp"));

  write_bytes(root / "blocker", "x");
  auto blocked = editor::RenderOutput::create(root / "blocker", "m1");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("mkdir .render-tmp: ")) << blocked.error();
}

// A render is a library file like an imported one: its mode is what the umask leaves of 0666.
TEST(RenderOutput, TakesTheModeTheUmaskGivesNewFiles) {
  TempDir root;
  const mode_t before = ::umask(022);
  for (const auto& [mask, mode] : {std::pair<mode_t, fs::perms>{022, fs::perms(0644)}, {027, fs::perms(0640)}, {002, fs::perms(0664)}}) {
    ::umask(mask);
    auto output = editor::RenderOutput::create(root.path(), "m1");
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(fs::status(output->path()).permissions() & fs::perms::all, mode) << std::oct << mask;
  }
  ::umask(before);
}

// A render of `long.mp4` that runs until it is killed, reporting progress all along.
class CancelTest : public ::testing::Test {
 protected:
  const EditorClips& clips = EditorClips::get();
  shell::HeadlessShell app;
  editor::RenderChildren children;
  TempDir out;

  std::future<Status> start(const std::string& media_id) {
    editor::RenderRequest request;
    request.media_id = media_id;
    request.inputs = {clips / "long.mp4"};
    request.graph = "[0:v]loop=loop=-1:size=30,trim=duration=3600[v]";
    request.video_label = "[v]";
    request.output = out / (media_id + ".mp4");
    request.expected_ms = 3'600'000;
    auto future = std::async(std::launch::async,
                             [this, request] { return editor::run_ffmpeg_render(app, children, request); });
    wait_for_progress(media_id);
    return future;
  }

  void wait_for_progress(const std::string& media_id) {
    std::mutex mutex;
    std::condition_variable seen;
    bool arrived = false;
    auto id = app.subscribe([&](const shell::DeliveredEvent& event) {
      if (event.name != "editor:render-progress") return;
      if (nlohmann::json::parse(event.payload_json)["mediaId"] != media_id) return;
      std::lock_guard lock(mutex);
      arrived = true;
      seen.notify_all();
    });
    std::unique_lock lock(mutex);
    // A guard against a render that never starts, not a measure of speed.
    EXPECT_TRUE(seen.wait_for(lock, std::chrono::minutes(2), [&] { return arrived; })) << media_id;
    lock.unlock();
    app.unsubscribe(id);
  }
};

TEST_F(CancelTest, WithoutAnIdTheLatestRenderDiesAndWithAnIdOnlyThatItemsRender) {
  EXPECT_FALSE(children.cancel(std::nullopt));
  auto a = start("A");
  auto b = start("B");

  EXPECT_TRUE(children.cancel(std::nullopt));  // B, the later one
  const auto b_result = b.get();
  ASSERT_FALSE(b_result);
  EXPECT_EQ(b_result.error(), "ffmpeg render exited with status signal: 9 (SIGKILL)");
  EXPECT_FALSE(children.cancel(std::nullopt));  // the slot named B only
  EXPECT_EQ(a.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  EXPECT_FALSE(children.cancel(std::string("B")));
  EXPECT_TRUE(children.cancel(std::string("A")));
  const auto a_result = a.get();
  ASSERT_FALSE(a_result);
  EXPECT_EQ(a_result.error(), "ffmpeg render exited with status signal: 9 (SIGKILL)");
  EXPECT_FALSE(children.cancel(std::string("A")));
}

TEST_F(CancelTest, AnIdCancelLeavesOtherItemsRendering) {
  auto a = start("A");
  auto b = start("B");
  EXPECT_TRUE(children.cancel(std::string("A")));
  EXPECT_FALSE(a.get());
  EXPECT_EQ(b.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(children.cancel(std::nullopt));  // B is still the latest
  EXPECT_FALSE(b.get());
}

TEST(RenderFailure, QuotesTheExitStatus) {
  shell::HeadlessShell app;
  editor::RenderChildren children;
  TempDir out;
  editor::RenderRequest request;
  request.media_id = "x";
  request.inputs = {out / "missing.mp4"};
  request.graph = "[0:v]null[v]";
  request.video_label = "[v]";
  request.output = out / "o.mp4";
  auto ran = editor::run_ffmpeg_render(app, children, request);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().starts_with("ffmpeg render exited with status exit status: ")) << ran.error();
  EXPECT_FALSE(children.cancel(std::nullopt));
}

}  // namespace
}  // namespace quorvane::testing
