// Transcription runs through the real dispatcher, store, ffmpeg, VAD and whisper (the random
// tiny model): the job commands and their events, the one-at-a-time permit, cancel flags, an
// item deleted while it was transcribed, the start-up backlog, and the transcript readers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>

#include <fmt/format.h>
#include <thread>

#include "commands/command_fixture.hpp"
#include "core/settings.hpp"
#include "finish/parallel_transcription.hpp"
#include "core/sql.hpp"
#include "core/transcripts.hpp"
#include "runtime/digest.hpp"
#include "runtime/log.hpp"
#include "runtime/subprocess.hpp"
#include "transcribe/transcript_commands.hpp"
#include "transcribe/transcription_runs.hpp"
#include "support/child_processes.hpp"
#include "support/loopback_server.hpp"

namespace quorvane::transcribe {
namespace {

using testing::error;
using testing::ok;

std::filesystem::path fixture(const std::string& name) { return std::filesystem::path(QUORVANE_FIXTURE_DIR) / name; }

// The built-in catalogue with the fixture VAD and nothing reachable to download.
ModelCatalogue test_catalogue() {
  ModelCatalogue catalogue = builtin_model_catalogue();
  for (auto& model : catalogue.models) model.remote.url = "http://127.0.0.1:1/" + model.remote.file;
  catalogue.vad = {"http://127.0.0.1:1/vad.bin", "ggml-silero-v5.bin",
                   std::filesystem::file_size(fixture("ggml-silero-v5.bin")), std::nullopt};
  return catalogue;
}

class TranscriptionRunsTest : public testing::CommandTest {
 protected:
  // The speech-to-text key as its owner hands it over (it lives in the keyring, not the store).
  void use_stt_key(const std::string& key) {
    *stt_key_ = key;
    app_.state().manage(std::make_shared<SttSettingsSource>(SttSettingsSource{
        .load = [store = shared_store_, key = stt_key_]() -> Result<core::SttConfig> {
          auto config = core::load_stt_settings(*store);
          if (!config) return fail(config.error().text());
          config->cloud.apiKey = *key;
          return std::move(*config);
        }}));
  }
  std::shared_ptr<std::string> stt_key_ = std::make_shared<std::string>();

  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    home_.set("QUORVANE_WHISPER_MODEL", fixture("ggml-random-tiny.bin"));
    models_dir_ = home_.root() / "models";
    std::filesystem::create_directories(models_dir_);
    std::filesystem::copy_file(fixture("ggml-silero-v5.bin"), models_dir_ / "ggml-silero-v5.bin");
    models_ = std::make_shared<WhisperModels>(
        shared_store_, clock_, [this]() -> Result<std::filesystem::path> { return models_dir_; }, catalogue_);
    app_.state().manage(models_);
    runs_ = std::make_shared<TranscriptionRuns>(
        RunServices{.app = app_, .store = shared_store_, .models = models_, .clock = clock_, .runtime = runtime_});
    app_.state().manage(runs_);
    register_transcript_commands(dispatcher_);
    logging::set_sink([this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    });
  }

  void TearDown() override {
    models_->shut_down();
    runtime_.wait_idle();
    logging::set_sink({});
  }

  // A live audio item whose file is `source` copied into the library.
  std::string add_audio(const std::string& id, const std::filesystem::path& source,
                        const std::string& created_at = "2024-01-01 10:00:00", const std::string& kind = "audio") {
    const std::string rel = id + source.extension().string();
    std::filesystem::copy_file(source, media_root_ / rel);
    exec(fmt::format("INSERT INTO media_items (id, sha256, rel_path, kind, mime, title, source, r2_state, created_at, "
                     "updated_at) VALUES ('{0}', 'sha-{0}', '{1}', '{2}', 'audio/wav', 'T', 'import', 'local', '{3}', "
                     "'{3}')",
                     id, rel, kind, created_at));
    return id;
  }

  // Two seconds of digital silence: the VAD finds no speech, so no whisper model is loaded.
  std::filesystem::path silence() {
    const auto path = home_.root() / "silence.wav";
    if (!std::filesystem::exists(path)) {
      auto made = run({.program = "ffmpeg",
                       .args = {"-v", "error", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "2", path.string()}});
      EXPECT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
    }
    return path;
  }

  // Events named `name` (payloads), in order.
  std::vector<nlohmann::json> events(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& event : app_.delivered_events()) {
      if (event.name == name) out.push_back(nlohmann::json::parse(event.payload_json));
    }
    return out;
  }
  std::vector<std::string> outcomes() const {
    std::vector<std::string> out;
    for (const auto& event : app_.delivered_events()) {
      if (event.name == "transcribe:done" || event.name == "transcribe:error") out.push_back(event.name + " " + event.payload_json);
    }
    return out;
  }

  // Waits for the condition (no fixed sleeps decide anything).
  void wait_until(const std::function<bool()>& condition, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(180));
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) FAIL() << "timed out waiting for " << what;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void wait_for_outcomes(std::size_t n) {
    wait_until([&] { return outcomes().size() >= n; }, "run outcomes");
  }
  void wait_for_waiters(std::size_t n) {
    wait_until([&] { return runs_->permit().waiting() == n; }, "runs waiting for the permit");
  }

  bool logged(const std::string& line) {
    std::lock_guard lock(log_mutex_);
    return std::find(log_.begin(), log_.end(), line + "\n") != log_.end();
  }

  bool logged_starting(const std::string& start) {
    std::lock_guard lock(log_mutex_);
    return std::any_of(log_.begin(), log_.end(), [&](const std::string& line) { return line.starts_with(start); });
  }

  // The position of the first line that starts so; the line count when none does.
  std::size_t log_index(const std::string& start) {
    std::lock_guard lock(log_mutex_);
    return std::find_if(log_.begin(), log_.end(), [&](const std::string& line) { return line.starts_with(start); }) -
           log_.begin();
  }

  std::string job(const std::string& id) {
    return text("SELECT state || ' ' || attempt || ' ' || IFNULL(error, '-') FROM transcript_jobs WHERE media_id = '" +
                id + "'")
        .value_or("none");
  }

  ModelCatalogue catalogue_ = test_catalogue();  // a fixture may change it before SetUp
  std::filesystem::path models_dir_;
  std::shared_ptr<WhisperModels> models_;
  std::shared_ptr<TranscriptionRuns> runs_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(TranscriptionRunsTest, SpeechIsTranscribedSavedAndReadBack) {
  const auto id = add_audio("a00000000001", fixture("speech_16k.wav"));
  EXPECT_EQ(invoke("get_transcript", R"({"mediaId":"a00000000001"})"), ok("null"));
  EXPECT_EQ(invoke("transcribe_media", R"({"mediaId":"a00000000001"})"),
            ok(R"({"mediaId":"a00000000001","state":"queued","attempt":1,"alreadyRunning":false})"));
  wait_for_outcomes(1);

  ASSERT_EQ(events("transcribe:started").size(), 1u);
  const auto done = events("transcribe:done");
  ASSERT_EQ(done.size(), 1u) << outcomes().front();
  EXPECT_EQ(done[0]["mediaId"], id);
  EXPECT_EQ(job(id), "done 1 -");
  EXPECT_EQ(invoke("transcription_in_flight", R"({"mediaId":"a00000000001"})"), ok("false"));

  auto stored = core::transcript_for_media(*store_, id);
  ASSERT_TRUE(stored && *stored);
  const auto segments = nlohmann::json::parse((*stored)->segments_json.value_or("[]"));
  EXPECT_EQ(done[0]["segments"], segments.size());
  EXPECT_EQ((*stored)->model, "ggml-random-tiny");
  // Random weights may leave nothing over the speech: the reply then says why, as the event did.
  nlohmann::ordered_json expected = core::transcript_json(**stored);
  if (done[0]["emptyReason"].is_string()) expected["emptyReason"] = done[0]["emptyReason"];
  EXPECT_EQ(invoke("get_transcript", R"({"mediaId":"a00000000001"})"), ok(expected.dump()));
  EXPECT_EQ(invoke("has_transcript", R"({"mediaId":"a00000000001"})"),
            ok(segments.empty() ? "false" : "true"));
  if (!segments.empty()) {
    EXPECT_TRUE(logged_starting("[whisper] " + id + ": done in "));
  }
}

TEST_F(TranscriptionRunsTest, RequestsErrorsAndTheQueue) {
  EXPECT_EQ(invoke("transcribe_media", R"({"mediaId":"ffffffffffff"})"), error("media item ffffffffffff not found"));
  const auto a = add_audio("a00000000001", silence());
  const auto b = add_audio("b00000000002", silence());
  EXPECT_EQ(invoke("transcribe_media", R"({"mediaId":"a00000000001","model":" nope "})"),
            error("unknown whisper model 'nope'"));
  EXPECT_EQ(invoke("transcribe_media", R"({"mediaId":"a00000000001","model":"small"})"),
            error("whisper model 'small' is not downloaded. Download it in Settings first."));
  EXPECT_EQ(job(a), "none") << "a refused request queues nothing";

  auto held = runs_->permit().acquire();
  EXPECT_EQ(invoke("transcribe_media", R"({"mediaId":"a00000000001","model":"  "})"),
            ok(R"({"mediaId":"a00000000001","state":"queued","attempt":1,"alreadyRunning":false})"));
  wait_for_waiters(1);
  EXPECT_EQ(job(a), "running 1 -") << "marked before it waits its turn";
  auto again = invoke("transcribe_media", R"({"mediaId":"a00000000001"})");
  ASSERT_TRUE(again.ok);
  auto reply = nlohmann::json::parse(again.json);
  EXPECT_EQ(reply["state"], "running");
  EXPECT_EQ(reply["alreadyRunning"], true);
  EXPECT_TRUE(reply["startedAt"].is_string());
  EXPECT_EQ(invoke("transcribe_media", R"({"mediaId":"b00000000002"})"),
            ok(R"({"mediaId":"b00000000002","state":"queued","attempt":1,"alreadyRunning":false})"));
  wait_for_waiters(2);
  EXPECT_EQ(invoke("transcription_in_flight", R"({"mediaId":"b00000000002"})"), ok("true"));

  // Cancelled while waiting: the run leaves the line at once, while the one ahead still waits.
  EXPECT_EQ(invoke("transcription_cancel", R"({"mediaId":"b00000000002"})"), ok("null"));
  // A second cancel finds the run either still leaving the line or gone: never anything else.
  const auto twice = invoke("transcription_cancel", R"({"mediaId":"b00000000002"})");
  EXPECT_TRUE(twice == ok("null") || twice.json.find("no transcription in flight for b00000000002") != std::string::npos)
      << twice.json;
  wait_for_outcomes(1);
  EXPECT_EQ(outcomes(), std::vector<std::string>{
                            R"(transcribe:error {"cancelled":true,"error":"cancelled","mediaId":"b00000000002"})"});
  EXPECT_EQ(job(b), "failed 1 cancelled");
  wait_for_waiters(1);
  EXPECT_EQ(job(a), "running 1 -");
  held.release();
  wait_for_outcomes(2);
  EXPECT_EQ(outcomes().back(), R"(transcribe:done {"emptyReason":"silence","mediaId":"a00000000001","segments":0})");
  EXPECT_EQ(job(a), "done 1 -");
  EXPECT_EQ(job(b), "failed 1 cancelled");
  EXPECT_TRUE(logged_starting("[whisper] a00000000001: transcription done in "));
  EXPECT_TRUE(logged_starting("[whisper] transcription of b00000000002 cancelled after "));
  EXPECT_EQ(invoke("transcription_cancel", R"({"mediaId":"b00000000002"})"),
            error("no transcription in flight for b00000000002"));

  // A second request after the end claims again.
  EXPECT_EQ(invoke("transcribe_media", R"({"mediaId":"b00000000002"})"),
            ok(R"({"mediaId":"b00000000002","state":"queued","attempt":2,"alreadyRunning":false})"));
  wait_for_outcomes(3);
  EXPECT_EQ(job(b), "done 2 -");
}

TEST_F(TranscriptionRunsTest, ALockedDatabaseDuringTheClaimStillTranscribes) {
  const auto a = add_audio("a00000000001", silence());
  auto other = sqlite::Database::open(db_path_);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("PRAGMA busy_timeout = 0; BEGIN EXCLUSIVE;"));
  EXPECT_EQ(invoke("transcribe_media", R"({"mediaId":"a00000000001"})"),
            ok(R"({"mediaId":"a00000000001","state":"queued","attempt":0,"alreadyRunning":false,"unguarded":true})"));
  ASSERT_TRUE(other->exec("COMMIT;"));
  wait_for_outcomes(1);
  EXPECT_EQ(events("transcribe:done").size(), 1u) << outcomes().front();
  EXPECT_TRUE(core::transcript_for_media(*store_, a).value().has_value());
}

TEST_F(TranscriptionRunsTest, ANewerRunsCancelFlagSurvivesTheOlderRunsEnd) {
  const auto a = add_audio("a00000000001", silence());
  auto held = runs_->permit().acquire();
  std::jthread older([&] { runs_->run_transcription(a); });
  wait_for_waiters(1);
  std::optional<FifoPermit::Held> between;
  std::jthread holder([&] { between.emplace(runs_->permit().acquire()); });
  wait_for_waiters(2);
  std::jthread newer([&] { runs_->run_transcription(a); });
  wait_for_waiters(3);

  held.release();
  wait_for_outcomes(1);  // the older run ended; the holder now has the permit, the newer run waits
  holder.join();
  EXPECT_TRUE(runs_->cancel(a)) << "the newer run's flag is still registered";
  between->release();
  wait_for_outcomes(2);
  EXPECT_EQ(outcomes().back(), R"(transcribe:error {"cancelled":true,"error":"cancelled","mediaId":"a00000000001"})");
  EXPECT_FALSE(runs_->cancel(a)) << "each run removed its own flag";
}

// The hand-over used by a transcription that ran alongside a recording's finalisation.
TEST_F(TranscriptionRunsTest, PreparedResultsAreSavedDroppedOrRefusedForADeletedItem) {
  const auto a = add_audio("a00000000001", silence());
  const auto b = add_audio("b00000000002", silence());
  TranscriptionResult prepared;
  prepared.text = "hello there";
  prepared.segments_json = R"([{"startMs":0,"endMs":900,"text":"hello there"}])";
  prepared.segment_count = 1;
  prepared.model = "small";
  prepared.duration_ms = 2000;

  ASSERT_TRUE(std::holds_alternative<core::Claimed>(runs_->queue_prepared_result(a, prepared)));
  wait_for_outcomes(1);
  EXPECT_EQ(outcomes().back(), R"(transcribe:done {"emptyReason":null,"mediaId":"a00000000001","segments":1})");
  EXPECT_EQ(core::transcript_for_media(*store_, a).value()->text, "hello there");
  EXPECT_TRUE(logged_starting("[whisper] a00000000001: done in "));

  // Another run holds the item: the result is dropped.
  ASSERT_TRUE(std::holds_alternative<core::Claimed>(core::claim_transcription_job(*store_, b)));
  EXPECT_TRUE(std::holds_alternative<core::InFlight>(runs_->queue_prepared_result(b, prepared)));
  runtime_.wait_idle();
  EXPECT_EQ(outcomes().size(), 1u);

  // The item went away while it was transcribed: an error, not a transcript of nothing.
  exec("UPDATE media_items SET deleted_at = datetime('now') WHERE id = 'b00000000002'");
  runs_->run_transcription(b, std::nullopt, std::nullopt, prepared);
  EXPECT_EQ(outcomes().back(), R"(transcribe:error {"error":"media removed during transcription","mediaId":"b00000000002"})");
  EXPECT_EQ(job(b), "failed 1 media removed during transcription");
  EXPECT_FALSE(core::transcript_for_media(*store_, b).value().has_value());
}

// Why a transcript is empty outlives the event that said it: the job row keeps it with the
// saved transcript, so the item read again later still says it, until a run saves text.
TEST_F(TranscriptionRunsTest, AnEmptyTranscriptKeepsWhyItIsEmpty) {
  const auto quiet = add_audio("a00000000001", silence());
  const auto spoken = add_audio("b00000000002", silence());
  const auto reason = [&](const std::string& id) {
    auto reply = invoke("get_transcript", fmt::format(R"({{"mediaId":"{}"}})", id));
    EXPECT_TRUE(reply.ok) << reply.json;
    const auto row = nlohmann::json::parse(reply.json);
    return row.is_object() ? row.value("emptyReason", std::string("-")) : std::string("no row");
  };

  EXPECT_EQ(invoke("transcribe_media", R"({"mediaId":"a00000000001"})").ok, true);
  wait_for_outcomes(1);
  EXPECT_EQ(reason(quiet), "silence");

  // What the device pipeline hands over when the detection found speech but the decoded text was
  // dropped (nothing said, or discarded as garbage by the quality gate).
  TranscriptionResult discarded;
  discarded.segments_json = "[]";
  discarded.model = "small";
  discarded.empty_reason = EmptyReason::SpeechButNoTranscript;
  ASSERT_TRUE(std::holds_alternative<core::Claimed>(runs_->queue_prepared_result(spoken, discarded)));
  wait_for_outcomes(2);
  EXPECT_EQ(outcomes().back(),
            R"(transcribe:done {"emptyReason":"speechButNoTranscript","mediaId":"b00000000002","segments":0})");
  EXPECT_EQ(reason(spoken), "speechButNoTranscript");
  EXPECT_EQ(text("SELECT empty_reason FROM transcript_jobs WHERE media_id = 'b00000000002'"),
            "speechButNoTranscript");

  // A later run that fails leaves the saved transcript, and so its reason, as they were.
  ASSERT_TRUE(std::holds_alternative<core::Claimed>(core::claim_transcription_job(*store_, spoken)));
  core::settle_transcription_job(*store_, spoken, std::string("boom"));
  EXPECT_EQ(reason(spoken), "speechButNoTranscript");

  // Text saved: the reason goes with the empty transcript it explained.
  TranscriptionResult heard;
  heard.text = "hello there";
  heard.segments_json = R"([{"startMs":0,"endMs":900,"text":"hello there"}])";
  heard.segment_count = 1;
  heard.model = "small";
  ASSERT_TRUE(std::holds_alternative<core::Claimed>(runs_->queue_prepared_result(spoken, heard)));
  wait_for_outcomes(3);
  EXPECT_EQ(reason(spoken), "-");
  EXPECT_EQ(reason("cccccccccccc"), "no row");
}

// A cancel reaches the run in each long step: the speech detection over a long silent file (it
// runs on the samples as ffmpeg delivers them, so ffmpeg runs until it is nearly done), and the
// decoder over a long spoken one. The row settles at once and the item can be asked again.
TEST_F(TranscriptionRunsTest, ACancelDuringSpeechDetectionOrDecodingSettlesTheRowAtOnce) {
  const auto long_silence = home_.root() / "long-silence.wav";
  auto made = run({.program = "ffmpeg",
                   .args = {"-v", "error", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "3600",
                            long_silence.string()}});
  ASSERT_TRUE(made && made->success());
  const auto long_speech = home_.root() / "long-speech.wav";
  made = run({.program = "ffmpeg",
              .args = {"-v", "error", "-stream_loop", "20", "-i", fixture("speech_16k.wav").string(), "-c", "copy",
                       long_speech.string()}});
  ASSERT_TRUE(made && made->success());

  struct Case {
    std::string id;
    std::filesystem::path file;
    std::function<bool()> in_step;
  };
  const std::vector<Case> cases = {
      {"a00000000001", long_silence,
       [&] {
         return std::ranges::any_of(testing::children_of(::getpid()), [&](const auto& child) {
           return child.second.find((media_root_ / "a00000000001.wav").string()) != std::string::npos;
         });
       }},
      {"b00000000002", long_speech,
       [&] {
         return std::ranges::any_of(events("transcribe:progress"),
                                    [](const nlohmann::json& e) { return e["mediaId"] == "b00000000002"; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    add_audio(c.id, c.file);
    const std::size_t before = outcomes().size();
    const std::string args = R"({"mediaId":")" + c.id + R"("})";
    ASSERT_TRUE(invoke("transcribe_media", args).ok);
    wait_until(c.in_step, "the step to start");
    ASSERT_EQ(outcomes().size(), before) << "the step ended before the cancel";
    EXPECT_EQ(invoke("transcription_cancel", args), ok("null"));
    const auto deadline = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(5));
    while (outcomes().size() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(outcomes().size(), before + 1) << "the run did not settle";
    EXPECT_EQ(outcomes().back(), R"(transcribe:error {"cancelled":true,"error":"cancelled","mediaId":")" + c.id + R"("})");
    EXPECT_EQ(job(c.id), "failed 1 cancelled");
    EXPECT_EQ(invoke("transcribe_media", args),
              ok(R"({"mediaId":")" + c.id + R"(","state":"queued","attempt":2,"alreadyRunning":false})"));
    wait_until([&] { return invoke("transcription_cancel", args).ok; }, "the second run's cancel flag");
    wait_for_outcomes(before + 2);
  }
}

TEST_F(TranscriptionRunsTest, QuittingCancelsWaitingRuns) {
  add_audio("a00000000001", silence());
  auto held = runs_->permit().acquire();
  EXPECT_TRUE(invoke("transcribe_media", R"({"mediaId":"a00000000001"})").ok);
  wait_for_waiters(1);
  models_->shut_down();
  held.release();
  wait_for_outcomes(1);
  EXPECT_EQ(outcomes().front(), R"(transcribe:error {"cancelled":true,"error":"cancelled","mediaId":"a00000000001"})");
}

TEST_F(TranscriptionRunsTest, BacklogTakesRecentAudioAndVideoWithoutTranscript) {
  const auto at = [&](int days_ago) {
    const std::time_t when = std::chrono::system_clock::to_time_t(clock_.wall_now() - std::chrono::days(days_ago));
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(text);
  };
  add_audio("a00000000006", silence(), at(6));
  add_audio("a00000000008", silence(), at(8));
  add_audio("b00000000001", silence(), at(1), "image");
  add_audio("c00000000002", silence(), at(2));
  add_audio("d00000000003", silence(), "not a date");
  ASSERT_TRUE(core::save_transcript(*store_, {.media_id = "c00000000002", .text = "kept"}));
  runs_->transcription_backlog();
  std::vector<std::string> started;
  for (const auto& event : events("transcribe:started")) started.push_back(event["mediaId"]);
  EXPECT_EQ(started, std::vector<std::string>{"a00000000006"});
  EXPECT_TRUE(logged("[whisper] backfill: transcribing a00000000006 (no transcript at startup)"));
  EXPECT_TRUE(logged("[whisper] backfill: complete, 1 item(s) processed"));
}

TEST_F(TranscriptionRunsTest, TranscriptReaders) {
  const auto save = [&](const std::string& id, const std::string& text, const std::string& segments,
                        std::optional<std::string> names = std::nullopt) {
    ASSERT_TRUE(core::save_transcript(*store_, {.media_id = id, .text = text, .segments_json = segments}));
    if (names) {
      ASSERT_TRUE(core::set_speaker_names_json(*store_, id, *names));
    }
  };
  // Blank text; a replaced transcript with speakers in its segments; one with "{}" names only;
  // a no-break space counts as text.
  save("a00000000001", " \t\r\n", "[]");
  save("b00000000002", "first", R"([{"startMs":0,"endMs":1,"text":"first","speaker":0}])");
  save("b00000000002", "second", "[]");
  save("c00000000003", "first", "[]", "{}");
  save("c00000000003", "second", "[]");
  save("d00000000004", "\u00a0", "[]");

  struct Case {
    const char* id;
    const char* has;
    const char* prior;
  };
  for (const Case& c : {Case{"a00000000001", "false", "false"}, Case{"b00000000002", "true", "true"},
                        Case{"c00000000003", "true", "false"}, Case{"d00000000004", "true", "false"},
                        Case{"eeeeeeeeeeee", "false", "false"}}) {
    const std::string args = fmt::format(R"({{"mediaId":"{}"}})", c.id);
    EXPECT_EQ(invoke("has_transcript", args), ok(c.has)) << c.id;
    EXPECT_EQ(invoke("had_prior_diarization", args), ok(c.prior)) << c.id;
    EXPECT_EQ(invoke("transcription_in_flight", args), ok("false")) << c.id;
  }
  EXPECT_NE(invoke("get_transcript", R"({"mediaId":"a00000000001"})").json, "null") << "a blank transcript is returned";
  EXPECT_EQ(invoke("get_transcript", "{}").ok, false);
}

// A fake speech-to-text provider on loopback: what each request carried, and a scripted reply.
struct FakeSttProvider {
  testing::LoopbackServer<> server;
  std::mutex mutex;
  std::vector<httplib::Request> requests;
  int status = 200;
  std::string body;
  // While set, a request is answered only once the test lets it go.
  bool hold = false;
  std::condition_variable released;

  FakeSttProvider() {
    server.server().Post("/v1/audio/transcriptions", [this](const httplib::Request& request, httplib::Response& response) {
      std::unique_lock lock(mutex);
      requests.push_back(request);
      released.wait(lock, [this] { return !hold; });
      response.status = status;
      response.set_content(body, "application/json");
    });
    server.start();
  }
  std::string base() const { return server.url("/v1/"); }
};

TEST_F(TranscriptionRunsTest, TheCloudTranscribesWhenChosenAndTheDeviceTakesOverWhenItFails) {
  FakeSttProvider provider;
  provider.body = R"({"segments":[{"start":0,"end":1.2,"text":" [Music] "},{"start":1.2,"end":2,"text":" Hello cloud "}]})";
  ASSERT_TRUE(core::set_meta(*store_, "stt_backend", "cloud"));
  ASSERT_TRUE(core::set_meta(*store_, "stt_cloud_base_url", provider.base()));
  use_stt_key("sk-test-key");
  ASSERT_TRUE(core::set_meta(*store_, "stt_cloud_model", " whisper-1 "));

  const auto a = add_audio("a00000000001", silence());
  ASSERT_TRUE(invoke("transcribe_media", R"({"mediaId":"a00000000001"})").ok);
  wait_for_outcomes(1);
  auto stored = core::transcript_for_media(*store_, a);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->model, "cloud:whisper-1");
  EXPECT_EQ((*stored)->text, "Hello cloud");
  EXPECT_EQ(events("transcribe:done").at(0)["segments"], 1);
  {
    std::lock_guard lock(provider.mutex);
    ASSERT_EQ(provider.requests.size(), 1u);
    const auto& request = provider.requests[0];
    EXPECT_EQ(request.get_header_value("Authorization"), "Bearer sk-test-key");
    ASSERT_TRUE(request.has_file("file"));
    EXPECT_EQ(request.get_file_value("file").filename, "audio.wav");
    EXPECT_EQ(request.get_file_value("file").content_type, "audio/wav");
    EXPECT_EQ(request.get_file_value("file").content.substr(0, 4), "RIFF");
    EXPECT_EQ(request.get_file_value("file").content.size(), 44u + 2u * 2u * 16000u);  // two seconds
    EXPECT_EQ(request.get_file_value("model").content, "whisper-1");
    EXPECT_EQ(request.get_file_value("response_format").content, "verbose_json");
    EXPECT_FALSE(request.has_file("language"));
  }

  // A refused key: the failure is logged without the key and the device transcribes.
  provider.status = 401;
  provider.body = R"({"error":{"message":"Incorrect API key provided: sk-test-key"}})";
  const auto b = add_audio("b00000000002", silence());
  ASSERT_TRUE(invoke("transcribe_media", R"({"mediaId":"b00000000002"})").ok);
  wait_for_outcomes(2);
  EXPECT_TRUE(logged("[whisper] " + b +
                     ": cloud transcription failed (the provider returned HTTP 401: Incorrect API key provided: "
                     "<redacted>) — transcribing on this device instead"));
  stored = core::transcript_for_media(*store_, b);
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE((*stored)->model.value_or("").starts_with("cloud")) << (*stored)->model.value_or("");
  {
    std::lock_guard lock(log_mutex_);
    for (const auto& line : log_) EXPECT_EQ(line.find("sk-test-key"), std::string::npos) << line;
  }

  // An incomplete cloud setting says what is missing.
  use_stt_key("");
  const auto d = add_audio("d00000000004", silence());
  ASSERT_TRUE(invoke("transcribe_media", R"({"mediaId":"d00000000004"})").ok);
  wait_until([&] { return logged_starting("[whisper] " + d + ": cloud transcription is selected but no API key is saved"); },
             "the not-ready line");
  wait_until([&] { return job(d).starts_with("done"); }, "the device run");
  {
    std::lock_guard lock(provider.mutex);
    EXPECT_EQ(provider.requests.size(), 2u);
  }

  // Cancelled while the provider answers: nothing is saved and the device does not start.
  use_stt_key("sk-test-key");
  {
    std::lock_guard lock(provider.mutex);
    provider.hold = true;
    provider.status = 200;
    provider.body = R"({"text":"too late"})";
  }
  const auto e = add_audio("e00000000005", silence());
  ASSERT_TRUE(invoke("transcribe_media", R"({"mediaId":"e00000000005"})").ok);
  wait_until([&] { std::lock_guard lock(provider.mutex); return provider.requests.size() == 3; }, "the held request");
  ASSERT_TRUE(runs_->cancel(e));
  // The cancel ends the request itself: the run ends while the provider still holds its answer.
  wait_until([&] { return !events("transcribe:error").empty(); }, "the cancelled run");
  EXPECT_EQ(events("transcribe:error").back()["cancelled"], true);
  EXPECT_EQ(job(e), "failed 1 cancelled");
  EXPECT_FALSE(logged_starting("[whisper] " + e + ": cloud transcription failed"));
  {
    std::lock_guard lock(provider.mutex);
    provider.hold = false;
  }
  provider.released.notify_all();
  auto none = core::transcript_for_media(*store_, e);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(TranscriptionRunsTest, ARunAlongsideFinalisationIsSavedForTheNewItemOrFallsBackToTheQueue) {
  const auto service = finish::parallel_transcription_over(runs_, runtime_);

  // On the device: the run reads the merged file before the item exists, and the join saves
  // its result through a normal run of the item.
  auto run = service.start(silence(), "audio", 2000);
  ASSERT_TRUE(run);
  const auto a = add_audio("a00000000001", silence());
  std::atomic<bool> after = false;
  run->join(a, [&] { after = true; });
  wait_for_outcomes(1);
  wait_until([&] { return after.load(); }, "the join's clean-up");
  EXPECT_EQ(job(a), "done 1 -");
  EXPECT_EQ(events("transcribe:done").at(0)["emptyReason"], "silence");

  // A run that fails: the imported file is transcribed the normal way.
  auto broken = service.start(home_.root() / "missing.wav", "audio", std::nullopt);
  ASSERT_TRUE(broken);
  const auto b = add_audio("b00000000002", silence());
  broken->join(b, {});
  wait_for_outcomes(2);
  EXPECT_TRUE(logged_starting("[quorvane] " + b + ": the parallel transcription failed ("));
  EXPECT_EQ(job(b), "done 1 -");

  // With the cloud chosen nothing runs alongside.
  ASSERT_TRUE(core::set_meta(*store_, "stt_backend", "cloud"));
  EXPECT_FALSE(service.start(silence(), "audio", std::nullopt));
}

// A speech filter whose download fails its check: the run transcribes without it, the damaged
// download is not kept, and the user is told (the page shows model errors), not only the log.
class DamagedVadDownload : public TranscriptionRunsTest {
 protected:
  DamagedVadDownload() {
    std::ifstream in(fixture("ggml-silero-v5.bin"), std::ios::binary);
    const std::string vad{std::istreambuf_iterator<char>(in), {}};
    server_.server().Get("/vad.bin", [damaged = std::string(vad.size(), 'x')](const httplib::Request&,
                                                                              httplib::Response& res) {
      res.set_content(damaged, "application/octet-stream");
    });
    server_.start();
    catalogue_.vad = {server_.url("/vad.bin"), "ggml-silero-v5.bin", vad.size(), sha256_hex(vad)};
  }
  void SetUp() override {
    TranscriptionRunsTest::SetUp();
    std::filesystem::remove(models_dir_ / "ggml-silero-v5.bin");  // only the download can bring it
  }
  testing::LoopbackServer<> server_;
};

TEST_F(DamagedVadDownload, TheRunGoesOnUnfilteredAndTheUserIsToldWhy) {
  const auto id = add_audio("a00000000071", silence());
  ASSERT_TRUE(invoke("transcribe_media", R"({"mediaId":"a00000000071"})").ok);
  wait_for_outcomes(1);
  EXPECT_EQ(events("transcribe:done").size(), 1u) << outcomes().front();
  const auto told = events("whisper:model-error");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["model"], "vad");
  EXPECT_TRUE(told[0]["error"].get<std::string>().starts_with("vad model checksum mismatch: got ")) << told[0];
  EXPECT_FALSE(std::filesystem::exists(models_dir_ / "ggml-silero-v5.bin"));
  EXPECT_EQ(job(id), "done 1 -");
}

}  // namespace
}  // namespace quorvane::transcribe
