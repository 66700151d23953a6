#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "core/store_fixture.hpp"
#include "finish/deferred_watcher.hpp"
#include "finish/devtools_session.hpp"
#include "finish/finish_fixtures.hpp"
#include "finish/post_stop_import.hpp"
#include "finish/working_folder.hpp"
#include "library/library_services.hpp"
#include "runtime/clock.hpp"
#include "scenes/scene_service.hpp"
#include "shell/headless_shell.hpp"
#include "support/full_disk.hpp"
#include "support/log_capture.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace quorvane::finish;
using namespace std::chrono_literals;

constexpr std::string_view kStem = "Recording 2026-02-03 04.05.06";

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A session log holding one line, counted as `accepted` events.
devtools::SessionLog open_log(const fs::path& path, const std::string& line, std::uint64_t accepted) {
  auto log = devtools::open_session_log(path, {}, 0);
  EXPECT_TRUE(log) << log.error();
  EXPECT_TRUE(devtools::write_devtools_event(*log, nlohmann::json::parse(line)));
  log->accepted = accepted;
  return std::move(*log);
}

class PostStopImportTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto folder = captures_pending_dir();
    ASSERT_TRUE(folder) << folder.error();
    w_ = *folder;
    shared_ = std::shared_ptr<core::Store>(&store(), [](core::Store*) {});
    app_.state().manage(std::make_shared<library::TranscriptionService>(library::TranscriptionService{[&](const std::string& id) {
      std::lock_guard lock(mutex_);
      queued_.push_back(id);
    }}));
    app_.state().manage(std::make_shared<scenes::SceneDetectionService>(scenes::SceneDetectionService{[&](const std::string& id) {
      std::lock_guard lock(mutex_);
      scenes_.push_back(id);
    }}));
  }

  FinishJob job(capture::CaptureTarget target, std::vector<fs::path> segments) {
    FinishJob out;
    out.stem = std::string(kStem);
    out.recording.target = target;
    out.recording.segments = std::move(segments);
    out.recording.stem = out.stem;
    return out;
  }

  FinishResult run(FinishJob job) {
    ++finishing_.count;
    return import_recorded_segments({app_, shared_, clock_, finishing_, {}}, std::move(job));
  }

  std::size_t count_events(const std::string& name) {
    std::size_t n = 0;
    for (const auto& event : app_.delivered_events()) n += event.name == name;
    return n;
  }

  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& event : app_.delivered_events()) out.push_back(event.name);
    return out;
  }

  fs::path w_;
  std::shared_ptr<core::Store> shared_;
  shell::HeadlessShell app_;
  VirtualClock clock_;
  FinishesInFlight finishing_;
  std::mutex mutex_;
  std::vector<std::string> queued_;
  std::vector<std::string> scenes_;
};

TEST_F(PostStopImportTest, AFinishedRecordingIsImportedUnderItsStemAndItsWorkingFilesAreCleared) {
  const fs::path first = w_ / (std::string(kStem) + ".mp4");
  const fs::path second = w_ / (std::string(kStem) + " 2.mp4");
  make_segment(first, 1.0, true);
  make_segment(second, 1.0, true);
  write_recmeta(w_, kStem, false, true);
  write_text(notes_sidecar_path(w_, kStem), R"({"text":"first note","offsetMs":500,"source":"app"})" "\n");

  auto item = run(job(capture::DisplayTarget{}, {first, second}));
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->title, kStem);  // the ".qoz" of the compressed copy is not part of the title
  EXPECT_EQ(item->source, "capture");
  EXPECT_EQ(finishing_.count, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recording_notes WHERE media_id = '" + item->id + "'"), 1);
  ASSERT_TRUE(item->thumb_path) << "the thumbnail made during the compression is the item's";
  EXPECT_TRUE(fs::exists(store().media_root() / *item->thumb_path));
  // Segments, merged and compressed files, lists, RecMeta, notes and the thumbnail are gone; so is
  // "merged".
  EXPECT_TRUE(fs::is_empty(w_)) << fs::directory_iterator(w_)->path();
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(queued_, std::vector<std::string>{item->id});
    EXPECT_EQ(scenes_, std::vector<std::string>{item->id});
  }
  const auto names = event_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "library:changed"), names.end());
}

// A recording whose bytes are an item's already (a still picture recorded twice) makes no second
// item: the user is told which item it is, and its notes join that item.
TEST_F(PostStopImportTest, ARecordingThatIsAnItemAlreadySaysWhichItemItIs) {
  const fs::path first = w_ / (std::string(kStem) + ".mp4");
  make_segment(first, 1.0, true);
  const std::string again_stem = "Recording 2026-02-03 04.06.00";
  const fs::path again = w_ / (again_stem + ".mp4");
  fs::copy_file(first, again);
  write_recmeta(w_, kStem, false, true);
  write_recmeta(w_, again_stem, false, true);
  write_text(notes_sidecar_path(w_, again_stem), R"({"text":"second take","offsetMs":100,"source":"app"})" "\n");

  auto item = run(job(capture::DisplayTarget{}, {first}));
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(count_events("capture:duplicate"), 0u) << "a new item is not a duplicate";

  FinishJob second = job(capture::DisplayTarget{}, {again});
  second.stem = again_stem;
  second.recording.stem = again_stem;
  auto matched = run(std::move(second));
  ASSERT_TRUE(matched) << matched.error().message;
  EXPECT_EQ(matched->id, item->id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 1);
  const auto events = app_.delivered_events();
  const auto told = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "capture:duplicate"; });
  ASSERT_NE(told, events.end());
  EXPECT_EQ(nlohmann::json::parse(told->payload_json),
            (nlohmann::json{{"mediaId", item->id}, {"title", std::string(kStem)}}));
  // After the recording's "library:changed", so the page's last word on it is this one.
  const auto changed = std::find_if(std::make_reverse_iterator(told), events.rend(),
                                    [](const auto& e) { return e.name == "library:changed"; });
  EXPECT_NE(changed, events.rend());
  EXPECT_EQ(count("SELECT COUNT(*) FROM recording_notes WHERE media_id = '" + item->id + "'"), 1);
}

TEST_F(PostStopImportTest, AFailedJoinImportsEveryIntactSegmentAndOnlyTheFirstGoesOn) {
  LogCapture log;
  // The first segment is still unindexed, so the join fails and each part goes in on its own.
  std::vector<fs::path> segments;
  for (int i = 0; i < 3; ++i) {
    segments.push_back(w_ / fmt::format("part {}.mov", i));
    if (i == 0) {
      make_segment(segments.back(), 1.0, true, false);
      std::ifstream in(segments.back(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      in.close();
      write_text(segments.back(), bytes.substr(0, bytes.find("moov") - 4));
    } else {
      make_segment(segments.back(), 1.0 + i, true);  // different content: two items
    }
  }
  auto stopped = job(capture::CameraTarget{}, segments);
  auto item = run(stopped);
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->source, "camera");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items WHERE source = 'camera'"), 2);
  EXPECT_TRUE(fs::exists(segments[0]));  // left for recovery
  EXPECT_FALSE(fs::exists(segments[1]));
  EXPECT_FALSE(fs::exists(segments[2]));
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[quorvane] degrade: skipping moov-less segment " + segments[0].string() + "\n"),
            lines.end());
  std::lock_guard lock(mutex_);
  EXPECT_EQ(queued_, std::vector<std::string>{item->id});
  EXPECT_EQ(scenes_, std::vector<std::string>{item->id});
  EXPECT_EQ(finishing_.count, 0);
}

TEST_F(PostStopImportTest, NothingImportableFailsAndKeepsTheFiles) {
  const fs::path broken = w_ / "broken.mov";
  write_text(broken, "not a movie");
  auto result = run(job(capture::CameraTarget{}, {broken}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FinishError::Kind::Failed);
  EXPECT_EQ(result.error().message, "no recorded segments could be imported");
  EXPECT_TRUE(fs::exists(broken));
  EXPECT_EQ(finishing_.count, 0);

  report_finish_result(app_, nullptr, result);
  const auto events = app_.delivered_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "capture:error");
  EXPECT_EQ(events.back().payload_json, R"({"error":"no recorded segments could be imported"})");
}

// The disk fills up: the join fails, then the import of the segment itself. The segment is the
// only copy of the recording, so it stays for the next attempt until an import of it succeeded.
TEST_F(PostStopImportTest, ASegmentStaysUntilItsImportSucceeded) {
  const fs::path segment = w_ / "part 0.mov";
  make_segment(segment, 3.0, true, false);
  const auto size = fs::file_size(segment);
  const int status = with_full_disk_after(size / 2, [&] {
    auto result = run(job(capture::CameraTarget{}, {segment}));
    if (result) return 3;
    return result.error().message == "no recorded segments could be imported" ? 0 : 4;
  });
  EXPECT_EQ(exit_code(status), 0) << "3: imported, 4: another error";
  EXPECT_TRUE(fs::exists(segment));
  EXPECT_EQ(fs::file_size(segment), size);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 0);

  // Once there is room, the same segment goes in.
  auto item = run(job(capture::CameraTarget{}, {segment}));
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_FALSE(fs::exists(segment));
}

TEST_F(PostStopImportTest, ADeferredStopKeepsTheDevtoolsLogForTheLaterImportAndStartsTheWatcher) {
  ::setenv("QUORVANE_FORCE_DEFERRED_STOP", "1", 1);
  const fs::path segment = w_ / (std::string(kStem) + ".mp4");
  make_segment(segment, 1.0, true);
  const fs::path log_path = devtools_sidecar_path(segment);
  {
    auto slot = lock_devtools_session();
    slot.session.emplace();
    slot.session->id = 41;
    slot.session->log = open_log(log_path, R"({"type":"console"})", 1);
  }
  auto stopped = job(capture::DisplayTarget{}, {segment});
  stopped.has_devtools_session = true;
  stopped.devtools_session_id = 41;
  auto result = run(stopped);
  ::unsetenv("QUORVANE_FORCE_DEFERRED_STOP");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FinishError::Kind::Deferred);
  EXPECT_EQ(result.error().message, segment.string());
  EXPECT_EQ(finishing_.count, 0);
  EXPECT_FALSE(lock_devtools_session().session.has_value());
  EXPECT_TRUE(fs::exists(log_path));  // the watcher's import attaches it

  auto counter = std::make_shared<FinishesInFlight>();
  DeferredWatchers watchers(app_, shared_, clock_, counter);
  report_finish_result(app_, &watchers, result);
  EXPECT_EQ(counter->count, 1);
  const auto events = app_.delivered_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "capture:delayed");
  EXPECT_NE(events.back().payload_json.find(R"("state":"finalizing")"), std::string::npos);
  watchers.stop_all();
}

TEST_F(PostStopImportTest, AnEndedDevtoolsSessionMovesIntoTheLibraryOnceItsItemExists) {
  for (const std::uint64_t accepted : {3u, 0u}) {
    SCOPED_TRACE(accepted);
    const fs::path segment = w_ / fmt::format("{} {}.mp4", kStem, accepted);
    make_segment(segment, 1.0 + static_cast<double>(accepted), true);
    const fs::path log_path = devtools_sidecar_path(segment);
    {
      auto slot = lock_devtools_session();
      slot.session.emplace();
      slot.session->id = 7 + accepted;
      slot.session->log = open_log(log_path, "{}", accepted);
      slot.session->ended = true;
      slot.session->log.target.title = "Docs";
    }
    auto stopped = job(capture::DisplayTarget{}, {segment});
    stopped.has_devtools_session = true;
    stopped.devtools_session_id = 7 + accepted;
    auto item = run(stopped);
    ASSERT_TRUE(item) << item.error().message;
    EXPECT_FALSE(fs::exists(log_path));
    EXPECT_FALSE(lock_devtools_session().session.has_value());
    const fs::path moved = store().media_root() / "devtools" / (item->sha256 + ".jsonl");
    EXPECT_EQ(fs::exists(moved), accepted > 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM devtools_captures WHERE media_id = '" + item->id + "'"), accepted > 0 ? 1 : 0);
  }
}

TEST_F(PostStopImportTest, AParallelTranscriptionIsJoinedAndKeepsTheFileItReadsUntilItIsDone) {
  std::mutex mutex;
  std::vector<std::string> kinds;
  std::string joined;
  std::function<void()> after;
  auto cancel = std::make_shared<std::stop_source>();
  app_.state().manage(std::make_shared<ParallelTranscription>(ParallelTranscription{
      [&](const fs::path& file, std::string_view kind, std::optional<std::int64_t> hint) -> std::optional<ParallelRun> {
        std::lock_guard lock(mutex);
        kinds.push_back(std::string(kind) + (fs::exists(file) ? " exists" : " missing") + (hint ? " hinted" : ""));
        return ParallelRun{cancel, [&](const std::string& id, std::function<void()> done) {
                             std::lock_guard inner(mutex);
                             joined = id;
                             after = std::move(done);
                           }};
      }}));
  const fs::path segment = w_ / (std::string(kStem) + ".mov");
  make_media({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000", "-t", "1", "-c:a", "aac", "-f", "mov",
              segment.string()});
  auto item = run(job(capture::AudioTarget{}, {segment}));
  ASSERT_TRUE(item) << item.error().message;
  std::lock_guard lock(mutex);
  EXPECT_EQ(kinds, std::vector<std::string>{"audio exists hinted"});
  EXPECT_EQ(joined, item->id);
  EXPECT_TRUE(queued_.empty());  // the join hands the result over instead
  EXPECT_FALSE(cancel->stop_requested());
  // Audio is not compressed, so the run reads the very file that was imported.
  const fs::path merged = w_ / "merged" / (std::string(kStem) + ".m4a");
  EXPECT_TRUE(fs::exists(merged));
  ASSERT_TRUE(after);
  after();
  EXPECT_FALSE(fs::exists(merged));
  EXPECT_FALSE(fs::exists(merged.parent_path()));  // nothing of the recording is left behind
}

}  // namespace
}  // namespace quorvane::testing
