// The meeting commands through the real dispatcher, the banner an offer shows on the headless
// shell, and the banner's Record starting an audio recording with the remembered choices.
#include "recording/recording_fixture.hpp"

#include "meeting/meeting_commands.hpp"
#include "meeting/meeting_detector.hpp"
#include "overlays/overlay_commands.hpp"
#include "overlays/overlays.hpp"
#include "support/log_capture.hpp"

namespace quorvane::meeting {
namespace {

using quorvane::testing::error;
using quorvane::testing::ok;

// An input watch with nothing in use.
class QuietActivity final : public InputActivity {
 public:
  Status watch(std::function<void()>) override { return {}; }
  std::vector<InputDevice> devices() override { return {}; }
};

class MeetingCommands : public quorvane::testing::RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    if (HasFatalFailure()) return;
    register_meeting_commands(dispatcher_);
    overlays::register_overlay_commands(dispatcher_);
    watcher_ = std::make_shared<MeetingWatcher>([this] {
      ++detectors_;
      return std::make_unique<MeetingDetector>(clock_, std::make_unique<QuietActivity>(), DetectorHooks{});
    });
    app_.state().manage(watcher_);
  }
  void TearDown() override {
    watcher_->set(false);
    meeting_suppressed() = false;
    RecordingTest::TearDown();
  }
  void store_meta(const std::string& key, const std::string& value) {
    exec("INSERT OR REPLACE INTO app_meta (key, value) VALUES ('" + key + "', '" + value + "')");
  }

  std::shared_ptr<MeetingWatcher> watcher_;
  int detectors_ = 0;
};

TEST_F(MeetingCommands, TheStoredSwitchReadsOnUnlessExactlyFalse) {
  EXPECT_EQ(invoke("get_meeting_detect"), ok("true"));
  for (const char* stored : {"true", "False", "0", ""}) {
    store_meta("meeting_detect", stored);
    EXPECT_EQ(invoke("get_meeting_detect"), ok("true")) << stored;
  }
  store_meta("meeting_detect", "false");
  EXPECT_EQ(invoke("get_meeting_detect"), ok("false"));
}

TEST_F(MeetingCommands, SetMeetingDetectStoresThenStartsOrStopsOneDetector) {
  EXPECT_FALSE(watcher_->running());  // nothing starts it but the command
  EXPECT_EQ(invoke("set_meeting_detect", R"({"on":true})"), ok("null"));
  EXPECT_EQ(invoke("set_meeting_detect", R"({"on":true})"), ok("null"));
  EXPECT_TRUE(watcher_->running());
  EXPECT_EQ(detectors_, 1);
  EXPECT_EQ(invoke("get_meeting_detect"), ok("true"));
  EXPECT_EQ(invoke("set_meeting_detect", R"({"on":false})"), ok("null"));
  EXPECT_FALSE(watcher_->running());
  EXPECT_EQ(invoke("get_meeting_detect"), ok("false"));
  EXPECT_EQ(invoke("set_meeting_detect", R"({"on":false})"), ok("null"));
  EXPECT_EQ(invoke("set_meeting_detect"), error("invalid args `on` for command `set_meeting_detect`: command set_meeting_detect missing required key on"));
}

TEST_F(MeetingCommands, SuppressionLivesInMemoryOnly) {
  EXPECT_EQ(invoke("set_meeting_suppress", R"({"on":true})"), ok("null"));
  EXPECT_TRUE(meeting_suppressed().load());
  EXPECT_EQ(invoke("set_meeting_suppress", R"({"on":false})"), ok("null"));
  EXPECT_FALSE(meeting_suppressed().load());
}

TEST_F(MeetingCommands, RememberedAudioChoicesDefaultToOn) {
  struct Case {
    const char* stored;  // nullptr: absent
    MeetingAudio audio;
  };
  const Case cases[] = {
      {nullptr, {true, true}},
      {R"({"mic":false})", {false, true}},
      {R"({"mic":false,"systemAudio":false})", {false, false}},
      {R"({"mic":"no","systemAudio":0})", {true, true}},
      {R"([false,false])", {true, true}},
      {R"(not json)", {true, true}},
  };
  for (const auto& c : cases) {
    if (c.stored == nullptr) {
      exec("DELETE FROM app_meta WHERE key = 'capture_prefs'");
    } else {
      store_meta("capture_prefs", c.stored);
    }
    EXPECT_EQ(read_meeting_audio(store()), c.audio) << (c.stored ? c.stored : "absent");
  }
}

TEST_F(MeetingCommands, AnOfferAnnouncesTheMeetingAndShowsTheBannerOnce) {
  app_.set_monitors({{0, 0, 1440, 900, 0, 25, 1440, 875, 1.0}});
  auto overlays = std::make_shared<overlays::Overlays>(app_, runtime_);
  app_.state().manage(overlays);
  testing::LogCapture log;
  show_meeting_banner(app_, {"ZoomAudioDevice"});
  auto banner = app_.window("meeting-banner");
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->config.route, "meeting-banner/Zoom%20meeting%20detected");
  EXPECT_EQ(banner->config.title, "Meeting detected");
  EXPECT_TRUE(banner->visible);
  EXPECT_FALSE(banner->config.decorated);
  EXPECT_TRUE(banner->config.always_on_top);
  EXPECT_EQ(banner->position.x, 550);
  EXPECT_EQ(banner->position.y, 31);
  EXPECT_EQ(banner->size.width, 340);
  EXPECT_EQ(banner->size.height, 60);
  EXPECT_EQ(events_named("meeting-detected"), std::vector<std::string>{R"({"label":"Zoom meeting detected"})"});

  // Dismissed, then a second offer: the same window comes back and is told the new label.
  EXPECT_EQ(invoke("set_meeting_banner_expanded", R"({"expanded":false})"), ok("null"));
  EXPECT_EQ(app_.window("meeting-banner")->size.width, 220);
  EXPECT_EQ(app_.window("meeting-banner")->position.x, 610);
  EXPECT_EQ(invoke("meeting_banner_hide"), ok("null"));
  EXPECT_FALSE(app_.window("meeting-banner")->visible);
  show_meeting_banner(app_, {"Mic"});
  EXPECT_TRUE(app_.window("meeting-banner")->visible);
  EXPECT_EQ(app_.window("meeting-banner")->size.width, 340);
  std::vector<std::string> shows;
  for (const auto& e : app_.delivered_events()) {
    if (e.name == "meeting:show") {
      EXPECT_EQ(e.label, "meeting-banner");
      shows.push_back(e.payload_json);
    }
  }
  EXPECT_EQ(shows, std::vector<std::string>{R"({"label":"Meeting detected"})"});
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"quorvane: meeting detected: Zoom meeting detected",
                                                   "quorvane: meeting detected: Meeting detected"}));
  overlays->stop();
}

TEST_F(MeetingCommands, ADictationAppInUseOffersNoGenericMeeting) {
  testing::LogCapture log;
  AppProbe probe{{}, [] { return std::vector<std::string>{"org.editor", "com.electron.wispr-flow"}; }};
  show_meeting_banner(app_, {"Mic"}, probe);
  EXPECT_TRUE(events_named("meeting-detected").empty());
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "quorvane: mic-in-use is a running dictation app \u2014 generic meeting offer suppressed"});
  // A named meeting is offered all the same.
  show_meeting_banner(app_, {"Microsoft Teams Audio"}, probe);
  EXPECT_EQ(events_named("meeting-detected"), std::vector<std::string>{R"({"label":"Teams meeting detected"})"});
}

TEST_F(MeetingCommands, RecordNowStartsAnAudioRecordingWithTheRememberedChoices) {
  make_session(scripted_options());
  store_meta("capture_prefs", R"({"mic":false})");
  EXPECT_EQ(invoke("meeting_record_now"), ok("null"));
  ASSERT_TRUE(advance_until([&] {
    auto states = events_named("capture:state");
    return !states.empty() && states.back() == R"({"paused":false,"recording":true,"starting":false})";
  }));
  ASSERT_EQ(started_paths().size(), 1u);
  // Without the microphone, only system audio is recorded, into the audio file.
  const auto recmeta = pending_dir() / "Recording 2026-03-01 09.15.00.recmeta.json";
  EXPECT_EQ(read_file(recmeta), R"({"mic":false,"systemAudio":true})");
  EXPECT_EQ(invoke("capture_cancel"), ok("null"));
}

// The real audio recorders on the synthetic source: the banner's Record ends in a library item.
TEST_F(MeetingCommands, RecordNowRecordsTheSyntheticSourceIntoTheLibrary) {
  auto options = scripted_options();
  options.backends.audio = capture::start_audio_recording;
  options.backends.system_audio = capture::start_system_audio_recording;
  make_session(std::move(options));
  EXPECT_EQ(invoke("meeting_record_now"), ok("null"));
  ASSERT_TRUE(advance_until([&] {
    auto states = events_named("capture:state");
    return !states.empty() && states.back() == R"({"paused":false,"recording":true,"starting":false})";
  }));
  // Recorded for real (the clock of the countdown is the test's; the recorder's is not).
  ASSERT_TRUE(eventually([&] {
    std::uintmax_t bytes = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(pending_dir(), ignored)) {
      if (entry.is_regular_file(ignored)) bytes += entry.file_size(ignored);
    }
    return bytes > 32 * 1024;
  }));
  EXPECT_EQ(invoke("capture_stop"), ok("null"));
  ASSERT_TRUE(eventually([&] { return finishing_->count.load() == 0 && count("SELECT COUNT(*) FROM media_items") == 1; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items WHERE kind = 'audio'"), 1);
}

TEST_F(MeetingCommands, RecordNowFailureIsLoggedAndSentAsCaptureError) {
  make_session(scripted_options());
  testing::LogCapture log;
  store_meta("capture_prefs", R"({"mic":false,"systemAudio":false})");
  EXPECT_EQ(invoke("meeting_record_now"), ok("null"));
  ASSERT_TRUE(eventually([&] { return !events_named("capture:error").empty(); }));
  const std::string text = "audio recording needs at least one of mic or system audio";
  const std::string payload = nlohmann::json{{"error", text}}.dump();
  EXPECT_EQ(events_named("capture:error"), std::vector<std::string>{payload});
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[quorvane] meeting-record start failed: " + text});
}

// Two presses of the banner's Record before the first reached the recorder, and the recording
// stopped while a second countdown could run: one recording, and nothing starts after it.
TEST_F(MeetingCommands, RecordNowPressedTwiceStartsOneRecording) {
  make_session(scripted_options());
  EXPECT_EQ(invoke("meeting_record_now"), ok("null"));
  EXPECT_EQ(invoke("meeting_record_now"), ok("null"));
  ASSERT_TRUE(advance_until([&] {
    auto states = events_named("capture:state");
    return !states.empty() && states.back() == R"({"paused":false,"recording":true,"starting":false})";
  }));
  // A start that reaches the recorder while the first recording runs (queued behind it) ends at
  // once, so the stop below cannot let it record after the first.
  std::thread queued([&] { start_meeting_recording(app_); });
  // Stopped only once that start has been turned away: a stop that came first would let it start
  // on its own, which is another case.
  EXPECT_TRUE(advance_until([&] {
    auto errors = events_named("capture:error");
    return !errors.empty() && errors.back() == R"({"error":"already recording"})";
  })) << "the queued start was not turned away while the first recording ran";
  advance(std::chrono::seconds(1));
  EXPECT_EQ(invoke("capture_stop"), ok("null"));
  // Long enough for a second start's countdown to run out.
  advance(std::chrono::seconds(10));
  queued.join();
  runtime_.wait_idle();
  EXPECT_EQ(started_paths().size(), 1u);
}

TEST_F(MeetingCommands, RecordNowDoesNothingWhileAStartIsUnderWay) {
  make_session(scripted_options());
  session_->state().capture_starting = true;
  EXPECT_EQ(invoke("meeting_record_now"), ok("null"));
  runtime_.wait_idle();
  EXPECT_TRUE(started_paths().empty());
  session_->state().capture_starting = false;
}

}  // namespace
}  // namespace quorvane::meeting
