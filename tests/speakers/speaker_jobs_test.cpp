// Diarization jobs on a real store, real ffmpeg and the scripted speech library: the run's
// phases and log lines, what it stores and writes, a transcript replaced mid-run, the per-item
// slots and the one lock, the re-overlay after a re-transcription with its fall-back, voice
// enrolment, and the speaker commands through the dispatcher.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "commands/command_fixture.hpp"
#include "core/diarization_turns.hpp"
#include "core/transcripts.hpp"
#include "core/voice_profiles.hpp"
#include "scripted_engine.hpp"
#include "speakers/diarization_jobs.hpp"
#include "speakers/speaker_commands.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "runtime/http_client.hpp"

namespace quorvane::speakers {
namespace {

using quorvane::testing::error;
using quorvane::testing::ok;

// Starts closed and has no time limit, so a test that makes the engine wait here must open it, or
// the run never ends. Once open it stays open, and later runs pass straight through.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Two segments with a gap between them and no speaker yet. Labelled segments are written back with
// their keys in alphabetical order, which is why the expected strings below begin with "endMs".
constexpr std::string_view kSegments =
    R"([{"startMs":0,"endMs":3000,"text":"one"},{"startMs":5000,"endMs":7000,"text":"two"}])";

// Runs diarization jobs against the command fixture's store and app, with the engine scripted and
// the model files already in place. Jobs finish on other threads, so tests start one, wait for its
// final event with finals() or last_final(), and then look at the store, the log and the recorded
// hooks.
class SpeakerJobs : public quorvane::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal assertion in the base SetUp() leaves that function alone, so this one has to stop by
    // itself.
    if (HasFatalFailure()) return;
    const std::filesystem::path fixtures = QUORVANE_FIXTURE_DIR;
    std::filesystem::copy_file(fixtures / "speech_16k.wav", media_root_ / "speech.wav");
    std::filesystem::copy_file(fixtures / "media" / "Clip.MOV", media_root_ / "silent.mov");
    models_dir_ = home_.root() / "models";
    std::filesystem::create_directories(models_dir_);
    // The sizes match the catalogue below, 10 and 20 bytes, and no digest is given, so the models
    // count as present and no run tries to download them.
    std::ofstream(models_dir_ / "seg.onnx") << std::string(10, 's');
    std::ofstream(models_dir_ / "emb.onnx") << std::string(20, 'e');
    models_ = std::make_shared<DiarizationModels>(
        [this]() -> Result<std::filesystem::path> { return models_dir_; },
        DiarizationModelSettings{.catalogue = {{{"https://models.test/seg", "seg.onnx", 10, std::nullopt},
                                                {"https://models.test/emb", "emb.onnx", 20, std::nullopt}}}});
    diarization_ = std::make_shared<Diarization>(JobServices{
        .store = shared_store_,
        .models = models_,
        .engine = engine_,
        .runtime = runtime_,
        .emit = [this](const std::string& name, const nlohmann::json& payload) { (void)app_.emit_all(name, payload); },
        .refresh_manifests = [this] { ++refreshes_; },
        .after_speakers =
            [this](const std::string& media_id, bool automatic) {
              // The hook is called from job threads while the test thread may be reading the list.
              std::lock_guard lock(follow_mutex_);
              follow_ups_.emplace_back(media_id, automatic);
            },
    });
    // The command registration receives nothing but the dispatcher, so the commands reach the jobs
    // through the app's state.
    app_.state().manage(diarization_);
    register_speaker_commands(dispatcher_);
  }

  // Sets the kind directly in the table, so that a case can pair any kind with any file.
  void add_item(const std::string& id, const std::string& rel_path, const std::string& kind = "audio") {
    insert_media({.id = id, .rel_path = rel_path});
    exec("UPDATE media_items SET kind = '" + kind + "' WHERE id = '" + id + "'");
  }

  // Saving again for the same item replaces its live transcript, which is how the tests play a
  // re-transcription. Passing nullopt saves text without timed segments.
  core::Transcript transcribe(const std::string& id, std::optional<std::string> segments = std::string(kSegments)) {
    auto saved = core::save_transcript(store(), {.media_id = id, .text = "one two", .segments_json = segments});
    EXPECT_TRUE(saved) << saved.error().text();
    return *saved;
  }

  // Looks through everything delivered since the test began, in order, so its results grow and are
  // never used up.
  std::vector<quorvane::shell::DeliveredEvent> events(std::string_view prefix = "diarize:") {
    std::vector<quorvane::shell::DeliveredEvent> found;
    for (auto& event : app_.delivered_events()) {
      if (event.name.starts_with(prefix)) found.push_back(std::move(event));
    }
    return found;
  }

  // Waits until `count` final events ("diarize:done" or "diarize:error") were sent.
  std::vector<quorvane::shell::DeliveredEvent> finals(std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + quorvane::testing::scaled(std::chrono::seconds(60));
    for (;;) {
      std::vector<quorvane::shell::DeliveredEvent> done;
      for (auto& event : events()) {
        if (event.name == "diarize:done" || event.name == "diarize:error") done.push_back(std::move(event));
      }
      if (done.size() >= count) return done;
      // Checked after the look at the events, so finals that arrived just before the deadline
      // still count.
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "only " << done.size() << " final event(s)";
        return done;
      }
      std::this_thread::yield();
    }
  }

  nlohmann::json last_final(std::size_t count) {
    auto done = finals(count);
    // A null value makes the caller's comparison fail, where indexing would read past the end of
    // the list.
    if (done.size() < count) return nullptr;
    return nlohmann::json{{"name", done[count - 1].name}, {"payload", nlohmann::json::parse(done[count - 1].payload_json)}};
  }

  // Replaced and deleted transcripts stay in the table with deleted_at set, so the filter picks
  // the current one. The result is empty when there is no live transcript or it has no segments.
  std::optional<std::string> live_segments(const std::string& id) {
    return text("SELECT segments_json FROM transcripts WHERE media_id = '" + id + "' AND deleted_at IS NULL");
  }

  std::filesystem::path models_dir_;
  std::shared_ptr<DiarizationModels> models_;
  std::shared_ptr<fakes::ScriptedEngine> engine_ = std::make_shared<fakes::ScriptedEngine>();
  std::shared_ptr<Diarization> diarization_;
  std::atomic<int> refreshes_{0};
  std::mutex follow_mutex_;
  // Media id and the automatic flag of each after_speakers call, in the order of the calls.
  std::vector<std::pair<std::string, bool>> follow_ups_;
};

// Covers failures in each phase of a run and refusals before it. Whatever the cause, start_job()
// accepts the job, the reason arrives in a single error event, and the stored segments stay as
// they were.
TEST_F(SpeakerJobs, EveryFailureEndsInOneErrorEventAndTheRunsFailedLine) {
  // The position in this table matters: ids are numbered from 0, and the last case expects
  // "item-8" in its message.
  const struct {
    const char* name;
    std::string rel_path, kind;
    std::optional<std::string> segments;
    bool transcribed;
    std::function<void(fakes::ScriptedEngine&)> script;
    std::string error;
    std::string phase;  // empty: refused before the run
  } cases[] = {
      {"no audio stream", "silent.mov", "video", std::string(kSegments), true, {}, "no audio track to diarize", "decode"},
      {"the library cannot start", "speech.wav", "audio", std::string(kSegments), true,
       [](auto& e) {
         e.on_diarize = [](auto&, auto) -> Result<std::vector<RawTurn>> {
           return fail("diarization init failed (see log for model errors)");
         };
       },
       "diarization init failed (see log for model errors)", "segment"},
      {"the library finds nothing to return", "speech.wav", "audio", std::string(kSegments), true,
       [](auto& e) {
         e.on_diarize = [](auto&, auto) -> Result<std::vector<RawTurn>> { return fail("diarization failed (see log for detail)"); };
       },
       "diarization failed (see log for detail)", "segment"},
      {"the diarization thread throws", "speech.wav", "audio", std::string(kSegments), true,
       [](auto& e) { e.on_diarize = [](auto&, auto) -> Result<std::vector<RawTurn>> { throw std::runtime_error("boom"); }; },
       "diarization thread panicked", "segment"},
      {"segments that are not an array", "speech.wav", "audio", std::string("{}"), true,
       [](auto& e) {
         // The turns have to be valid here, so that the run gets as far as the overlay before it
         // meets the segments it cannot read.
         e.on_diarize = [](auto&, auto) -> Result<std::vector<RawTurn>> { return std::vector<RawTurn>{{0, 1, 0}}; };
       },
       "parse segments_json: invalid type: expected a sequence", "overlay"},
      {"no transcript", "speech.wav", "audio", std::nullopt, false, {},
       "no transcript yet — transcribe this recording before detecting speakers", ""},
      {"a transcript without segments", "speech.wav", "audio", std::nullopt, true, {},
       "transcript has no timed segments to label", ""},
      {"an image", "speech.wav", "image", std::string(kSegments), true, {}, "cannot diarize a 'image' item", ""},
      {"no local file", "", "video", std::string(kSegments), true, {}, "source file missing for item-8", ""},
  };
  // Gives each case its id and, once incremented, the number of final events to wait for: the
  // first case is item-0 and waits for 1.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "item-" + std::to_string(n++);
    add_item(id, c.rel_path, c.kind);
    if (c.transcribed) transcribe(id, c.segments);
    // The engine is shared by the cases, so the script of the one before must not carry over.
    engine_->reset();
    if (c.script) c.script(*engine_);
    quorvane::testing::LogCapture log;
    // Success means that the job was started. Even an image or a missing transcript is reported
    // later, through the event.
    ASSERT_TRUE(diarization_->start_job(id, std::nullopt, true));
    auto final_event = last_final(static_cast<std::size_t>(n));
    EXPECT_EQ(final_event["name"], "diarize:error");
    EXPECT_EQ(final_event["payload"], (nlohmann::json{{"mediaId", id}, {"error", c.error}}));
    const auto lines = log.texts();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[diarize] diarization of " + id + " failed: " + c.error);
    if (!c.phase.empty()) {
      ASSERT_GE(lines.size(), 2u);
      // A run that got under way logs its own line with the time and the phase just before the
      // general failure line. Jobs refused beforehand have no phase and are not checked for it.
      const std::regex failed_line("\\[diarize\\] " + id + ": failed in \\d+\\.\\ds at " + c.phase + ": .*");
      EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], failed_line)) << lines[lines.size() - 2];
    }
    EXPECT_EQ(live_segments(id), c.transcribed ? c.segments : std::nullopt);  // nothing written
  }
  std::lock_guard lock(follow_mutex_);
  // The follow-up step runs after a failed job too, once per case, whereas manifests are refreshed
  // after none of them.
  EXPECT_EQ(follow_ups_.size(), std::size(cases));
  EXPECT_EQ(refreshes_, 0);
}

// Offline: the first automatic job fails on the model download as before; the transcripts saved
// after it start no job (no event, no error per item) but wait, and once a quiet retry gets the
// models every waiting item is diarized, without a second automatic enrichment.
TEST_F(SpeakerJobs, OfflineItemsWaitForTheModelsAndAreDiarizedOnceTheyDownload) {
  // SetUp() put these in place; without them the job has to download.
  std::filesystem::remove(models_dir_ / "seg.onnx");
  std::filesystem::remove(models_dir_ / "emb.onnx");
  quorvane::testing::LoopbackServer<> host;
  host.server().Get("/seg.onnx", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(10, 's'), "application/octet-stream");
  });
  host.server().Get("/emb.onnx", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(20, 'e'), "application/octet-stream");
  });
  const int port = host.start();
  // Replaces the overrides as a whole, so one call takes the host away and a later one brings it
  // back while the retry is running.
  auto route_to = [](int to) {
    auto routes = parse_host_map("models.test:80=127.0.0.1:" + std::to_string(to));
    ASSERT_TRUE(routes);
    set_http_overrides({.routes = *routes});
  };
  route_to(1);  // nothing listens there: the host cannot be reached
  // A second set of models, because the fixture's catalogue uses https addresses while this server
  // speaks plain HTTP.
  auto models = std::make_shared<DiarizationModels>(
      [this]() -> Result<std::filesystem::path> { return models_dir_; },
      DiarizationModelSettings{.catalogue = {{{"http://models.test/seg.onnx", "seg.onnx", 10, std::nullopt},
                                              {"http://models.test/emb.onnx", "emb.onnx", 20, std::nullopt}}}});
  // Copies the fixture's services, so the second Diarization shares the store, the engine, the
  // events and the follow-up list, and differs in the models and the retry waits.
  JobServices services = diarization_->services();
  services.models = models;
  // Short waits let the quiet retry come round soon after the route changes.
  services.model_wait = {.first = std::chrono::milliseconds(20), .longest = std::chrono::milliseconds(80)};
  auto offline = std::make_shared<Diarization>(std::move(services));
  for (const char* id : {"a", "b", "c"}) {
    add_item(id, "speech.wav");
    transcribe(id);
  }

  quorvane::testing::LogCapture log;
  offline->transcript_saved("a");
  auto first = last_final(1);
  EXPECT_EQ(first["name"], "diarize:error");
  EXPECT_TRUE(first["payload"]["error"].get<std::string>().starts_with("model download request failed")) << first;
  offline->transcript_saved("b");
  offline->transcript_saved("c");
  // The two events are the started and error events of "a"; saving "b" and "c" has added none.
  EXPECT_EQ(events().size(), 2u) << "waiting items start no job and raise no error";

  route_to(port);
  // Four finals: the early error of "a" and one done event for each of the three items, "a"
  // included, since its failed job left it waiting as well.
  auto done = finals(4);
  ASSERT_EQ(done.size(), 4u);
  // Multisets, because the order of the waiting items is not part of the check while the repeated
  // "a" is.
  std::multiset<std::string> names, ids;
  for (const auto& event : done) {
    names.insert(event.name);
    ids.insert(nlohmann::json::parse(event.payload_json)["mediaId"].get<std::string>());
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"diarize:error", "diarize:done", "diarize:done", "diarize:done"}));
  EXPECT_EQ(ids, (std::multiset<std::string>{"a", "a", "b", "c"}));
  // Takes the route away again, so that it does not reach later tests.
  set_http_overrides({});
  // Automatic enrichment does not wait for the speaker models, and does not run twice.
  std::lock_guard lock(follow_mutex_);
  // Each item appears twice: with true from its saved transcript, and with false from the later
  // run that finds the models.
  const std::multiset<std::pair<std::string, bool>> follow_ups(follow_ups_.begin(), follow_ups_.end());
  EXPECT_EQ(follow_ups, (std::multiset<std::pair<std::string, bool>>{
                            {"a", true}, {"b", true}, {"c", true}, {"a", false}, {"b", false}, {"c", false}}));
}

TEST_F(SpeakerJobs, ARunStoresTurnsLabelsSegmentsAndSuggestsNames) {
  add_item("m", "speech.wav");
  transcribe("m");
  const auto seconds = nlohmann::json::parse(std::ifstream(std::filesystem::path(QUORVANE_FIXTURE_DIR) / "speech_16k.json"))["duration"].get<double>();
  engine_->on_diarize = [seconds](const DiarizationConfig&, std::span<const float> samples) -> Result<std::vector<RawTurn>> {
    // Samples arrive at 16 kHz, so the tolerance of 16 samples is one millisecond against the
    // duration noted beside the fixture.
    EXPECT_NEAR(static_cast<double>(samples.size()), seconds * 16000, 16);  // the whole recording
    // Times are in seconds and are stored as rounded milliseconds: 0.0625 gives 62.5 and becomes
    // 63, while 1.0005f is held as about 1.00049996 and becomes 1000. The two turns of speaker 0
    // touch and are still stored as two.
    return std::vector<RawTurn>{{0.0625f, 1.0005f, 0}, {1.0005f, 4.0f, 0}, {4.5f, 8.0f, 1}};
  };
  std::vector<float> heard(192, 0.0f), saved(192, 0.0f);
  heard[0] = 2;
  saved[0] = 3;  // cosine exactly 1
  // Any stretch of audio yields this voiceprint, whichever speaker it belongs to, yet the expected
  // payload suggests Ann for speaker 0 alone.
  engine_->any_voiceprint = heard;
  // With 2 and 3 in the same dimension the dot product is 6 and the product of the lengths is 6,
  // so the score is 1 although the vectors differ in length.
  ASSERT_TRUE(core::insert_voice_exemplar(store(), "Ann", saved, "elsewhere"));
  quorvane::testing::LogCapture log;

  // The command answers as soon as the job is started; the outcome comes with the event.
  EXPECT_EQ(invoke("run_diarization", R"({"mediaId":"m","numSpeakers":2})"), ok("null"));
  auto final_event = last_final(1);
  EXPECT_EQ(final_event["name"], "diarize:done");
  EXPECT_EQ(final_event["payload"].dump(),
            R"({"mediaId":"m","speakers":2,"suggestions":{"0":{"name":"Ann","score":1.0}}})");
  // The requested number of speakers goes to the engine as the cluster count. Reading the
  // configuration is fine at this point because the final event is out and no other run is active.
  EXPECT_EQ(engine_->last_config.num_clusters, 2);
  EXPECT_EQ(engine_->last_config.threshold, 0.5f);
  EXPECT_EQ(engine_->last_config.min_duration_on, 0.3f);
  EXPECT_EQ(engine_->last_config.min_duration_off, 0.5f);
  EXPECT_EQ(engine_->last_config.segmentation_model, models_dir_ / "seg.onnx");
  EXPECT_EQ(engine_->extractors_created, 1);

  EXPECT_EQ(*core::load_diarization_turns(store(), "m"),
            R"([{"start_ms":63,"end_ms":1000,"speaker":0},{"start_ms":1000,"end_ms":4000,"speaker":0},)"
            R"({"start_ms":4500,"end_ms":8000,"speaker":1}])");
  // Segment one, 0 to 3000 ms, falls to speaker 0, whose turns cover 63 to 4000. Segment two lies
  // within the 4500 to 8000 turn of speaker 1.
  EXPECT_EQ(live_segments("m"),
            R"([{"endMs":3000,"speaker":0,"startMs":0,"text":"one"},{"endMs":7000,"speaker":1,"startMs":5000,"text":"two"}])");
  // The pattern allows a minus sign before the cluster time, and for that phase alone.
  const std::regex done_line(
      "\\[diarize\\] m: done in \\d+\\.\\ds \\(decode \\d+\\.\\ds, segment \\d+\\.\\ds, embed \\d+\\.\\ds, cluster "
      "-?\\d+\\.\\ds\\) speakers=2");
  EXPECT_TRUE(std::regex_match(log.texts().back(), done_line)) << log.texts().back();
  EXPECT_EQ(refreshes_, 1);
  std::lock_guard lock(follow_mutex_);
  // A run started by the command is passed on with the automatic flag false.
  EXPECT_EQ(follow_ups_, (std::vector<std::pair<std::string, bool>>{{"m", false}}));
}

// The scripted engine returns no turns by default. The store refuses an empty array of turns, and
// the run logs that and still ends as done.
TEST_F(SpeakerJobs, NoTurnsIsASuccessWithNoSpeakersAndNothingStored) {
  add_item("m", "speech.wav");
  transcribe("m");
  quorvane::testing::LogCapture log;
  ASSERT_TRUE(diarization_->start_job("m", std::nullopt, true));
  auto final_event = last_final(1);
  EXPECT_EQ(final_event["payload"].dump(), R"({"mediaId":"m","speakers":0,"suggestions":{}})");
  // The load itself succeeds and holds no value, which is different from an error.
  EXPECT_EQ(*core::load_diarization_turns(store(), "m"), std::nullopt);
  bool logged = false;
  for (const auto& line : log.texts()) {
    logged |= line.starts_with("[diarize] m: persist turns failed (a re-transcribe will recompute): invalid diarization "
                               "turns: empty array");
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(engine_->extractors_created, 0);  // no profiles: no voiceprint at all
}

TEST_F(SpeakerJobs, ATranscriptReplacedMidRunKeepsItsSegmentsAndGetsTheNewTurns) {
  add_item("m", "speech.wav");
  transcribe("m");
  const std::string newer = R"([{"startMs":0,"endMs":2000,"text":"fresh"},{"startMs":9000,"endMs":9500,"text":"later"}])";
  // Runs on the job's thread, after the job has begun with the old segments, so the replacement
  // falls inside the run.
  engine_->on_diarize = [&](const DiarizationConfig&, std::span<const float>) -> Result<std::vector<RawTurn>> {
    transcribe("m", newer);  // a re-transcription lands while the library works
    // Chosen to tell the transcripts apart: 8.5 to 10 s covers the new segment at 9000 ms, while
    // the old one from 5000 to 7000 ms lies in neither turn.
    return std::vector<RawTurn>{{0, 4, 0}, {8.5f, 10, 1}};
  };
  ASSERT_TRUE(diarization_->start_job("m", 2, false));
  auto final_event = last_final(1);
  EXPECT_EQ(final_event["name"], "diarize:done");
  EXPECT_EQ(final_event["payload"]["speakers"], 2);
  EXPECT_EQ(live_segments("m"),
            R"([{"endMs":2000,"speaker":0,"startMs":0,"text":"fresh"},{"endMs":9500,"speaker":1,"startMs":9000,"text":"later"}])");
  // Counts replaced rows too, so the old text must not have been labelled and saved in any row,
  // live or deleted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE segments_json LIKE '%\"one\"%' AND segments_json LIKE "
                  "'%speaker%'"),
            0);
}

// Without a live transcript there is nothing to label, so the event reports 0 speakers although a
// turn was found. The turns are kept all the same, and a later transcription can use them.
TEST_F(SpeakerJobs, ATranscriptDeletedMidRunStillStoresTheTurns) {
  add_item("m", "speech.wav");
  transcribe("m");
  engine_->on_diarize = [&](const DiarizationConfig&, std::span<const float>) -> Result<std::vector<RawTurn>> {
    exec("UPDATE transcripts SET deleted_at = datetime('now')");
    return std::vector<RawTurn>{{0, 4, 0}};
  };
  ASSERT_TRUE(diarization_->start_job("m", std::nullopt, false));
  EXPECT_EQ(last_final(1)["payload"].dump(), R"({"mediaId":"m","speakers":0,"suggestions":{}})");
  EXPECT_TRUE(core::load_diarization_turns(store(), "m")->has_value());
}

// Holds the first run inside the engine to show two separate limits: a second job for the same
// item is refused, while a job for another item starts and then waits its turn.
TEST_F(SpeakerJobs, OneItemAtATimeAndOneRunAtATime) {
  add_item("a", "speech.wav");
  add_item("b", "speech.wav");
  transcribe("a");
  transcribe("b");
  // The script refers to this local variable, so the jobs that use it have to finish before the
  // test returns.
  Gate gate;
  engine_->on_diarize = [&](const DiarizationConfig&, std::span<const float>) -> Result<std::vector<RawTurn>> {
    gate.wait();
    return std::vector<RawTurn>{{0, 4, 0}};
  };
  ASSERT_TRUE(diarization_->start_job("a", std::nullopt, true));
  ASSERT_TRUE(diarization_->start_job("b", std::nullopt, true));
  EXPECT_EQ(events().size(), 2u);  // both started at once
  // Refused in the command's own answer, with no event.
  EXPECT_EQ(invoke("run_diarization", R"({"mediaId":"a"})"), error("already detecting speakers in this recording"));
  EXPECT_EQ(invoke("run_diarization", R"({"mediaId":"nope"})"), error("media item nope not found"));
  while (engine_->diarize_calls == 0) std::this_thread::yield();
  // Job "b" has sent its started event but has not reached the engine, which is still held by "a".
  EXPECT_EQ(engine_->diarize_calls, 1);  // b waits for the lock
  gate.open();
  auto done = finals(2);
  // A set, since either job may have taken the lock first.
  std::set<std::string> ids;
  for (const auto& event : done) {
    EXPECT_EQ(event.name, "diarize:done");
    ids.insert(nlohmann::json::parse(event.payload_json)["mediaId"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
  // The slot is free by the time the final event is out.
  EXPECT_EQ(invoke("run_diarization", R"({"mediaId":"a"})"), ok("null"));
  // Waits for the last run, whose script still refers to the gate.
  finals(3);
}

TEST_F(SpeakerJobs, ARetranscriptionGetsTheStoredTurnsAndTheNamesBack) {
  add_item("m", "speech.wav");
  transcribe("m");
  // Milliseconds, as start, end and speaker. The turn of speaker 2 at 20 to 21 s lies beyond both
  // segments, so that speaker labels nothing.
  ASSERT_TRUE(core::save_diarization_turns(store(), "m", core::turns_json({{0, 4000, 0}, {4500, 8000, 1}, {20000, 21000, 2}})));
  // The name belongs to the transcript that the next line replaces, so it has to be carried over
  // to the new one.
  ASSERT_TRUE(core::set_speaker_name(store(), "m", 1, "Bob"));
  transcribe("m");  // the re-transcription

  diarization_->transcript_saved("m");
  auto final_event = last_final(1);
  // Counts the speakers in the stored turns, 3, and not the 2 that end up on segments.
  EXPECT_EQ(final_event["payload"].dump(), R"({"mediaId":"m","speakers":3,"suggestions":{}})");
  EXPECT_EQ(events().front().name, "diarize:started");
  // The labels come from the stored turns, without running the engine again.
  EXPECT_EQ(engine_->diarize_calls, 0);
  EXPECT_EQ(live_segments("m"),
            R"([{"endMs":3000,"speaker":0,"startMs":0,"text":"one"},{"endMs":7000,"speaker":1,"startMs":5000,"text":"two"}])");
  EXPECT_EQ(text("SELECT speaker_names_json FROM transcripts WHERE deleted_at IS NULL"), R"({"1":"Bob"})");
  {
    std::lock_guard lock(follow_mutex_);
    // The flag is true here because the work was set off by a saved transcript and not by a
    // request.
    EXPECT_EQ(follow_ups_, (std::vector<std::pair<std::string, bool>>{{"m", true}}));
  }

  // Names already on the new transcript are kept.
  transcribe("m");
  // The earlier "Bob" is not merged in beside it: a transcript that already has a name keeps
  // exactly its own.
  ASSERT_TRUE(core::set_speaker_name(store(), "m", 0, "Cy"));
  diarization_->transcript_saved("m");
  last_final(2);
  EXPECT_EQ(text("SELECT speaker_names_json FROM transcripts WHERE deleted_at IS NULL"), R"({"0":"Cy"})");
}

// Stored turns may be empty, may miss each segment or may be unreadable. In each case the job logs
// the reason, runs the engine after all and still ends in one done event.
TEST_F(SpeakerJobs, AReoverlayThatCannotWorkFallsBackToAFullRun) {
  const struct {
    const char* turns;
    const char* reason;
  } cases[] = {
      {"[]", "stored turns are empty"},
      {R"([{"start_ms":50000,"end_ms":60000,"speaker":0}])", "re-overlay labeled no segments"},
      {"not json", "parse stored turns: "},
  };
  // Numbers the items from 0 and, once incremented, tells how many final events to wait for.
  std::size_t finals_seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string id = std::string("m") + std::to_string(finals_seen);
    add_item(id, "speech.wav");
    transcribe(id);
    // Written directly to the table, because saving through the store refuses an empty array.
    exec(std::string("INSERT INTO diarization_turns VALUES ('") + id + "', '" + c.turns + "', 'x', 'x')");
    quorvane::testing::LogCapture log;
    diarization_->transcript_saved(id);
    auto final_event = last_final(++finals_seen);
    EXPECT_EQ(final_event["name"], "diarize:done");
    bool logged = false;
    for (const auto& line : log.texts()) {
      // Compares the beginning of the line, since the parse failure goes on with the parser's own
      // message.
      logged |= line.starts_with("[diarize] " + id + ": cheap re-overlay unavailable (" + c.reason);
    }
    EXPECT_TRUE(logged);
    // The full run found no turns this time: the segments come back as they were (keys sorted).
    EXPECT_EQ(live_segments(id), nlohmann::json::parse(kSegments).dump());
  }
  EXPECT_EQ(engine_->diarize_calls, 3);
  std::size_t started = 0;
  for (const auto& event : events()) started += event.name == "diarize:started";
  // Two per item, one for the re-overlay and one for the full run that takes over: 3 × 2 = 6.
  EXPECT_EQ(started, 6u);
}

// The cases go through the checks in order: name, transcript, timed segments, segments of that
// speaker, and enough speech. The last case passes them all, and just that one may leave a
// voiceprint.
TEST_F(SpeakerJobs, EnrolmentChecksInOrderThenStoresOneVoiceprint) {
  add_item("m", "speech.wav");
  add_item("bare", "speech.wav");
  add_item("untimed", "speech.wav");
  transcribe("untimed", std::nullopt);
  // Speaker 0 has 5 s of speech and speaker 1 has 2.9 s, just under the 3 s needed. The label 2.0
  // is not an integer, so speaker 2 counts as having no segments.
  transcribe("m", R"([{"startMs":1000,"endMs":6000,"speaker":0},{"startMs":7000,"endMs":9900,"speaker":1},{"startMs":0,"endMs":1,"speaker":2.0}])");
  engine_->any_voiceprint = std::vector<float>(192, 0.1f);
  const struct {
    const char* args;
    // An empty answer marks the case whose message is checked by its beginning, because the rest
    // of it describes the wrong argument type.
    quorvane::testing::Answer answer;
  } cases[] = {
      {R"({"mediaId":"m","speaker":0,"name":"  "})", error("enter a name before saving this voice")},
      {R"({"mediaId":"bare","speaker":0,"name":"Ann"})",
       error("no transcript yet - transcribe and detect speakers before saving a voice")},
      {R"({"mediaId":"untimed","speaker":0,"name":"Ann"})", error("transcript has no timed segments to enroll from")},
      {R"({"mediaId":"m","speaker":2,"name":"Ann"})", error("speaker 2 has no labeled segments in this recording")},
      {R"({"mediaId":"m","speaker":1,"name":"Ann"})",
       error("too little of speaker 1's audio to enroll - need at least 3s of speech")},
      {R"({"mediaId":"m","speaker":"0","name":"Ann"})", {}},
      {R"({"mediaId":"m","speaker":0,"name":" Ann "})", ok("null")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto answer = invoke("save_voice_profile", c.args);
    // The speaker must be a JSON number: "0" is refused while the arguments are read, before the
    // checks on the recording.
    if (c.answer.json.empty()) {
      EXPECT_FALSE(answer.ok);
      EXPECT_TRUE(answer.json.starts_with("\"invalid args `speaker` for command `save_voice_profile`")) << answer.json;
    } else {
      EXPECT_EQ(answer, c.answer);
    }
  }
  // Finds the name without the spaces it was sent with, and one row shows that the refused
  // attempts stored nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_profiles WHERE name = 'Ann' AND source_media_id = 'm'"), 1);
  auto listed = invoke("list_voice_profiles");
  ASSERT_TRUE(listed.ok);
  auto list = nlohmann::json::parse(listed.json);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Ann");
  EXPECT_EQ(list[0]["exemplarCount"], 1);
  EXPECT_TRUE(list[0]["color"].is_null());
}

TEST_F(SpeakerJobs, SpeakerCommandsAnswerWithTheirRecordsAndEvents) {
  add_item("m", "speech.wav");
  transcribe("m");
  EXPECT_EQ(invoke("list_voice_profiles"), ok("[]"));
  // The two files hold 30 bytes together, which comes out as 0 MB even though the models are
  // ready.
  EXPECT_EQ(invoke("diarize_model_status"), ok(R"({"state":"ready","downloadedMb":0,"totalMb":0})"));
  // Speaker 3 is on no segment of this transcript and can be named all the same. The name is
  // trimmed, and the record carries the names as a JSON string inside the JSON.
  auto renamed = invoke("rename_speaker", R"({"mediaId":"m","speaker":3,"name":" Eve "})");
  ASSERT_TRUE(renamed.ok) << renamed.json;
  EXPECT_EQ(nlohmann::json::parse(renamed.json)["speakerNamesJson"], R"({"3":"Eve"})");
  // An item without a transcript is answered with null and not with an error.
  EXPECT_EQ(invoke("rename_speaker", R"({"mediaId":"gone","speaker":3,"name":"Eve"})"), ok("null"));
  auto wrong = invoke("rename_speaker", R"({"mediaId":"m","speaker":"1","name":"Eve"})");
  EXPECT_FALSE(wrong.ok);
  EXPECT_TRUE(wrong.json.starts_with("\"invalid args `speaker` for command `rename_speaker`")) << wrong.json;

  EXPECT_EQ(invoke("count_transcripts_naming_speaker", R"({"name":"Eve"})"), ok("1"));
  EXPECT_EQ(invoke("rename_speaker_name_everywhere", R"({"from":"Nobody","into":"X"})"), ok("0"));
  // The rename that matched nothing sent no event.
  EXPECT_TRUE(events("speakers:").empty());
  // Surrounding spaces do not prevent the match with the stored "Eve", but the event repeats both
  // names as they were sent.
  EXPECT_EQ(invoke("rename_speaker_name_everywhere", R"({"from":" Eve","into":"Eva "})"), ok("1"));
  auto sent = events("speakers:");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "speakers:renamed");
  EXPECT_EQ(nlohmann::json::parse(sent[0].payload_json), (nlohmann::json{{"from", " Eve"}, {"into", "Eva "}, {"changed", 1}}));

  EXPECT_EQ(invoke("set_voice_color", R"({"name":"Eva","color":"red"})"),
            error("invalid voice profile: unknown voice color: red"));
  // Null clears the colour and is accepted, though no voice called Eva has been saved.
  EXPECT_EQ(invoke("set_voice_color", R"({"name":"Eva","color":null})"), ok("null"));
  EXPECT_EQ(invoke("rename_voice_profile", R"({"from":"a","into":""})"), error("invalid voice profile: name is empty"));
  EXPECT_EQ(invoke("merge_voice_profiles", R"({"from":"a","into":"a"})"),
            error("invalid voice profile: cannot merge a profile into itself"));
  // Deleting a profile that does not exist succeeds.
  EXPECT_EQ(invoke("delete_voice_profile", R"({"name":"nobody"})"), ok("null"));
  EXPECT_EQ(invoke("diarize_model_remove"), ok("null"));
  // The state follows the files on disk, so removing them turns it back to missing.
  EXPECT_EQ(invoke("diarize_model_status"), ok(R"({"state":"missing","downloadedMb":0,"totalMb":0})"));
}

}  // namespace
}  // namespace quorvane::speakers
