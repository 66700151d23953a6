// The recording session: argument and permission checks, the countdown on the virtual clock,
// supervision of the first frame and of stalls, pause/resume numbering and elapsed time, stop
// and cancel, all through the commands with scripted recorders.
#include "recording/recording_fixture.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <optional>

#include "capture/wayland_recorder.hpp"
#include "recording/recording_overlays.hpp"
#include "runtime/fragmented_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvane::recording {
namespace {

using quorvane::testing::error;
using quorvane::testing::ok;
using ms = std::chrono::milliseconds;

class Session : public quorvane::testing::RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    if (HasFatalFailure()) return;
    app_.state().manage(std::make_shared<RecordingOverlays>(countdown_face()));
    make_session(scripted_options());
  }

  // Overlays whose count's face the test plays: shown (or not, face_shows_), its page running
  // until face_runs_ says otherwise, reporting itself painted when the test emits so.
  RecordingOverlays countdown_face() {
    RecordingOverlays calls;
    calls.show_countdown = [this](const capture::CaptureTarget&) { return face_shows_.load(); };
    calls.countdown_can_report = [this] { return face_runs_.load(); };
    calls.hide_countdown = [] {};
    calls.show_controls = [](const capture::CaptureTarget&) {};
    calls.hide_controls = [] {};
    calls.show_frame = [](const capture::CaptureTarget&) {};
    calls.set_frame_mode = [](const std::string&) {};
    calls.hide_frame = [] {};
    return calls;
  }
  std::atomic<bool> face_shows_{true};
  std::atomic<bool> face_runs_{true};

  // Starts a recording with the overlay reporting ready at once; the reply of capture_start.
  quorvane::testing::Answer start(const std::string& args = "{}") {
    const std::size_t before = started_paths().size();
    auto pending = call("capture_start", args);
    return drive(pending, {{ms(0), [this] { app_.emit_from_window("countdown:ready", nullptr); }}},
                 [&] { return started_paths().size() > before; });
  }

  nlohmann::json status() { return nlohmann::json::parse(invoke("capture_status").json); }
};

TEST_F(Session, StartArgumentsFailAtTheFirstBrokenRuleBeforeAnythingIsShown) {
  struct Case {
    const char* args;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"mode":"Display"})", R"(unknown mode "Display" (use "display", "window", "camera", or "audio"))"},
      {R"({"mode":"audio","displayId":1})", "displayId does not apply to audio capture"},
      {R"({"mode":"audio","windowId":1})", "windowId does not apply to audio capture"},
      {R"({"mode":"audio","region":[0,0,1,1]})", "region only applies to display capture"},
      {R"({"mode":"audio","cameraId":"c"})", "cameraId does not apply to audio capture"},
      {R"({"mode":"audio","mic":false})", "audio recording needs at least one of mic or system audio"},
      {R"({"windowId":4,"cameraId":"c"})", R"(cameraId requires mode "camera")"},
      {R"({"mode":"window"})", R"(mode "window" requires windowId (from list_windows))"},
      {R"({"windowId":4,"region":{"x":0,"y":0,"width":1,"height":1}})", "region only applies to display capture"},
      {R"({"windowId":4,"displayId":1})", "displayId does not apply to window capture"},
      {R"({"mode":"camera","displayId":1})", "displayId does not apply to camera capture"},
      {R"({"mode":"camera","windowId":1})", "windowId does not apply to camera capture"},
      {R"({"mode":"camera","region":[0,0,1,1]})", "region only applies to display capture"},
      {R"({"cameraId":"c"})", R"(cameraId requires mode "camera")"},
      {R"({"mode":"display","windowId":3})", R"(windowId requires mode "window")"},
      {R"({"region":[1.5,0,0.5,0.5]})", "region values must be finite fractions in 0..=1"},
      {R"({"region":[0,-0.1,0.5,0.5]})", "region values must be finite fractions in 0..=1"},
      {R"({"region":[0,0,0,0.5]})", "region width/height must be > 0"},
      {R"({"captureDevtools":true})",
       R"(captureDevtools is only supported for mode="window" (a Chromium browser window); a display, camera, or audio recording has no DevTools telemetry)"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke("capture_start", c.args), error(c.reply)) << c.args;
  EXPECT_FALSE(invoke("capture_start", R"({"region":{"x":0,"y":0,"width":1}})").ok);

  struct Denied {
    commands::PermissionsStatus permissions;
    const char* args;
    const char* reply;
  };
  const Denied denied[] = {
      {{false, true, true}, "{}",
       "the screen can't be recorded: neither an X display nor the desktop's screen-cast portal can be read in this "
       "session"},
      {{true, true, false}, R"({"mode":"camera"})",
       "no camera to record: no camera device (/dev/video*) can be opened by this user; plug one in, or add yourself "
       "to the 'video' group"},
      {{true, false, true}, R"({"mode":"audio"})",
       "no microphone to record: the sound server has no input source; plug one in or choose an input in your sound "
       "settings"},
      {{false, true, true}, R"({"mode":"audio","systemAudio":true})",
       "system audio can't be recorded: neither an X display nor the desktop's screen-cast portal can be read in this "
       "session"},
  };
  ::unsetenv("QUORVANE_CAPTURE_SOURCE");  // a real camera is asked for
  for (const auto& d : denied) {
    permissions_ = d.permissions;
    EXPECT_EQ(invoke("capture_start", d.args), error(d.reply)) << d.args;
  }
  ::setenv("QUORVANE_CAPTURE_SOURCE", "synthetic", 1);
  EXPECT_TRUE(events_named("capture:preroll").empty());
  EXPECT_TRUE(started_paths().empty());
}

TEST_F(Session, CountdownTicksThenStartsAndSidecarCarriesTheAudioChoice) {
  std::vector<std::pair<std::string, ms>> ticks;
  const auto began = clock_.now();
  app_.listen("countdown:tick", [&](const nlohmann::json& payload) {
    ticks.emplace_back(payload.dump(), std::chrono::duration_cast<ms>(clock_.now() - began));
  });
  EXPECT_EQ(start(R"({"mode":"camera","systemAudio":true})"), ok("null"));
  const std::vector<std::pair<std::string, ms>> expected = {
      {R"({"label":"Camera","n":3,"paused":false})", ms(100)},
      {R"({"label":"Camera","n":2,"paused":false})", ms(1100)},
      {R"({"label":"Camera","n":1,"paused":false})", ms(2100)},
  };
  EXPECT_EQ(ticks, expected);
  EXPECT_EQ(events_named("capture:preroll"),
            (std::vector<std::string>{R"({"active":true,"label":"Camera"})", R"({"active":false,"cancelled":false})"}));
  EXPECT_EQ(started_paths(), std::vector<std::string>{"Recording 2026-03-01 09.15.00.mov"});
  EXPECT_EQ(read_file(pending_dir() / "Recording 2026-03-01 09.15.00.recmeta.json"),
            R"({"mic":true,"systemAudio":false})");
  EXPECT_EQ(events_named("capture:state").back(), R"({"paused":false,"recording":true,"starting":false})");

  // A second start runs its countdown and then finds the live recording.
  EXPECT_EQ(start(), error("already recording"));
  EXPECT_EQ(invoke("capture_cancel"), ok("null"));
}

// The count waits for its face to be painted, up to a limit; a face that cannot say so is not
// waited for: none shown (headless, or it failed to show), or its page stopped during the wait.
TEST_F(Session, TheCountWaitsOnlyForAFaceThatCanSayItIsPainted) {
  struct Case {
    const char* what;
    bool shows;
    std::optional<ms> painted_at;  // the face says it is painted
    std::optional<ms> stops_at;    // its page stops
    ms first_tick;
  };
  const Case cases[] = {
      {"a face painted at 400 ms", true, ms(400), std::nullopt, ms(500)},
      {"a face never painted", true, std::nullopt, std::nullopt, ms(2200)},
      {"no face shown", false, std::nullopt, std::nullopt, ms(0)},
      {"a face whose page stops at 300 ms", true, std::nullopt, ms(300), ms(400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    face_shows_ = c.shows;
    face_runs_ = true;
    std::vector<ms> ticks;
    const auto began = clock_.now();
    auto listener = app_.listen("countdown:tick", [&](const nlohmann::json&) {
      ticks.push_back(std::chrono::duration_cast<ms>(clock_.now() - began));
    });
    std::vector<std::pair<ms, std::function<void()>>> at;
    if (c.painted_at) at.emplace_back(*c.painted_at, [this] { app_.emit_from_window("countdown:ready", nullptr); });
    if (c.stops_at) at.emplace_back(*c.stops_at, [this] { face_runs_ = false; });
    const std::size_t before = started_paths().size();
    EXPECT_EQ(drive(call("capture_start", R"({"mode":"camera"})"), at, [&] { return started_paths().size() > before; }),
              ok("null"));
    app_.unlisten(listener);
    EXPECT_EQ(ticks, (std::vector<ms>{c.first_tick, c.first_tick + ms(1000), c.first_tick + ms(2000)}));
    // The recorder starts once the three seconds are counted, nothing added before them.
    ASSERT_EQ(started_paths().size(), before + 1);
    EXPECT_EQ(std::chrono::duration_cast<ms>(started_at().back() - began), c.first_tick + ms(3000));
    EXPECT_EQ(invoke("capture_cancel"), ok("null"));
  }
}

// The synthetic source stands in for the camera: no camera device is needed.
TEST_F(Session, ACameraRecordingOnTheSyntheticSourceNeedsNoCameraDevice) {
  permissions_ = {true, true, false};
  EXPECT_EQ(start(R"({"mode":"camera"})"), ok("null"));
  EXPECT_EQ(started_paths(), std::vector<std::string>{"Recording 2026-03-01 09.15.00.mov"});
  EXPECT_EQ(invoke("capture_cancel"), ok("null"));
}

TEST_F(Session, CountdownControls) {
  // Toggle twice during 2: two more ticks of 2, and 2 still gets a full second unpaused.
  std::vector<std::pair<std::string, ms>> ticks;
  const auto began = clock_.now();
  auto listener = app_.listen("countdown:tick", [&](const nlohmann::json& payload) {
    ticks.emplace_back(payload.dump(), std::chrono::duration_cast<ms>(clock_.now() - began));
  });
  auto toggle = [this] { app_.emit_from_window("countdown:action", {{"action", "toggle"}}); };
  auto pending = call("capture_start", R"({"mode":"camera"})");
  EXPECT_EQ(drive(pending, {{ms(0), [this] { app_.emit_from_window("countdown:ready", nullptr); }},
                            {ms(1350), toggle},
                            {ms(1850), toggle}}),
            ok("null"));
  ASSERT_EQ(ticks.size(), 5u);
  EXPECT_EQ(ticks[2].first, R"({"label":"Camera","n":2,"paused":true})");
  EXPECT_EQ(ticks[3].first, R"({"label":"Camera","n":2,"paused":false})");
  EXPECT_EQ(ticks[4].first, R"({"label":"Camera","n":1,"paused":false})");
  EXPECT_EQ(ticks[4].second - ticks[1].second, ms(1500));  // 1 s counted, 0.5 s paused
  app_.unlisten(listener);
  EXPECT_EQ(invoke("capture_cancel"), ok("null"));

  // Cancel during the ready wait: no tick, and the end event says cancelled.
  ticks.clear();
  const auto preroll_before = events_named("capture:preroll").size();
  pending = call("capture_start", R"({"mode":"camera"})");
  EXPECT_EQ(drive(pending, {{ms(200), [this] { app_.emit_from_window("countdown:action", {{"action", "cancel"}}); }}}),
            error("countdown cancelled"));
  EXPECT_EQ(events_named("capture:preroll").back(), R"({"active":false,"cancelled":true})");
  EXPECT_EQ(events_named("capture:preroll").size(), preroll_before + 2);

  // Skip during the ready wait: one tick of 3, then the recording starts. An overlay that never
  // reports ready is waited for 2.2 s.
  const auto starts_before = started_paths().size();
  pending = call("capture_start", R"({"mode":"camera"})");
  EXPECT_EQ(drive(pending, {{ms(300), [this] { app_.emit_from_window("countdown:action", {{"action", "skip"}}); }}}),
            ok("null"));
  EXPECT_EQ(started_paths().size(), starts_before + 1);
  EXPECT_EQ(invoke("capture_cancel"), ok("null"));
}

TEST_F(Session, StopOrCancelDuringTheCountdownCancelsTheStart) {
  for (const char* command : {"capture_cancel", "capture_stop"}) {
    SCOPED_TRACE(command);
    auto pending = call("capture_start", "{}");
    std::optional<quorvane::testing::Answer> answered;
    EXPECT_EQ(drive(pending, {{ms(1500), [&] { answered = call(command).wait(); }}}), error("countdown cancelled"));
    EXPECT_EQ(answered, ok("null"));
    EXPECT_EQ(events_named("capture:preroll").back(), R"({"active":false,"cancelled":true})");
    // Nothing starts later either.
    advance(ms(6000));
    EXPECT_TRUE(started_paths().empty());
    EXPECT_EQ(status()["recording"], false);
  }
  // With no countdown and no recording, a stop still says so.
  EXPECT_EQ(invoke("capture_stop"), error("not recording"));
}

TEST_F(Session, NotEnoughFreeSpaceReportsWholeMegabytes) {
  free_space_ = 400ull << 20;
  EXPECT_EQ(start(), error("not enough free disk space to record safely (400 MB free, 500 MB required)"));
  EXPECT_TRUE(started_paths().empty());
}

TEST_F(Session, FirstFrameStartsTheClockAndAStallTearsDown) {
  // First frame at 3 s: no retry, the recording counts from the frame.
  ASSERT_EQ(start(), ok("null"));
  auto first = last_recorder();
  EXPECT_EQ(status()["starting"], true);
  EXPECT_EQ(status()["elapsedMs"], 0);
  advance(ms(3000));
  first->frames = 1;
  ASSERT_TRUE(advance_until([&] { return status()["starting"] == false; }));
  EXPECT_EQ(events_named("capture:state").back(), R"({"paused":false,"recording":true,"starting":false})");
  const auto at_frame = status()["elapsedMs"].get<std::int64_t>();
  advance(ms(2000));
  EXPECT_EQ(started_paths().size(), 1u);
  EXPECT_EQ(status()["elapsedMs"].get<std::int64_t>() - at_frame, 2000);

  // Frames stop for 14.5 s and come back: no teardown. Then none for good: torn down, imported.
  first->frames = 2;
  advance(ms(14500));
  first->frames = 3;
  advance(ms(2000));
  EXPECT_EQ(status()["recording"], true);
  EXPECT_TRUE(events_named("capture:error").empty());
  ASSERT_TRUE(advance_until([&] { return !events_named("capture:error").empty(); }));
  EXPECT_EQ(events_named("capture:error").front(),
            R"({"error":"the screen recording stopped responding (no frames for 15s); saving what was captured"})");
  EXPECT_EQ(status()["recording"], false);
  ASSERT_TRUE(eventually([&] { return finishing_->count.load() == 0; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 1);
}

// A stall the screen recorder left out of its segment is told with where it is in the item, and
// is no recorded time: the clock (the bar's, the notes') is shorter by it, also in later segments.
TEST_F(Session, AStallTheRecorderLeftOutIsToldWhereItIsAndIsNoRecordedTime) {
  ASSERT_EQ(start(), ok("null"));
  auto first = last_recorder();
  first->frames = 1;
  ASSERT_TRUE(advance_until([&] { return status()["starting"] == false; }));
  const auto at_frame = status()["elapsedMs"].get<std::int64_t>();
  advance(ms(2000));
  first->frames = 2;
  advance(ms(8000));
  const std::size_t states = events_named("capture:state").size();
  first->stalls.add({6'500'000'000, 3'200'000'000, "the screen did not answer"});
  ASSERT_TRUE(eventually([&] { return !events_named("capture:stalled").empty(); }));
  EXPECT_EQ(events_named("capture:stalled").back(),
            R"({"message":"the screen did not answer for 3.2 s at 0:06; those seconds are left out of the recording )"
            R"((picture and sound alike), which went on"})");
  EXPECT_EQ(status()["elapsedMs"].get<std::int64_t>() - at_frame, 10000 - 3200);
  // The bar reads the time again.
  ASSERT_TRUE(eventually([&] { return events_named("capture:state").size() > states; }));
  EXPECT_EQ(events_named("capture:state").back(), R"({"paused":false,"recording":true,"starting":false})");

  // Paused: the segment's recorded time is without the stall; a stall of the next segment is placed
  // after it.
  ASSERT_EQ(invoke("capture_pause"), ok("null"));
  const auto paused_at = status()["elapsedMs"].get<std::int64_t>();
  EXPECT_EQ(paused_at - at_frame, 10000 - 3200);
  ASSERT_EQ(invoke("capture_resume"), ok("null"));
  auto second = last_recorder();
  second->frames = 1;
  ASSERT_TRUE(advance_until([&] { return status()["starting"] == false; }));
  second->stalls.add({70'000'000'000, 1'500'000'000, "the encoder fell behind"});
  ASSERT_TRUE(eventually([&] { return events_named("capture:stalled").size() == 2; }));
  const auto at_s = (paused_at + 70000) / 1000;
  EXPECT_EQ(events_named("capture:stalled").back(),
            fmt::format(R"({{"message":"the encoder fell behind for 1.5 s at {}:{:02}; those seconds are left out of the )"
                        R"(recording (picture and sound alike), which went on"}})",
                        at_s / 60, at_s % 60));
}

// A sound recording's start returns once its recorder has written: its time counts from the first
// sample, as its file does.
TEST_F(Session, ASoundRecordingCountsFromItsFirstSample) {
  first_sample_age_ = std::chrono::milliseconds(1500);
  ASSERT_EQ(start(R"({"mode":"audio","mic":true})"), ok("null"));
  const auto at_start = status()["elapsedMs"].get<std::int64_t>();
  EXPECT_GE(at_start, 1500);
  EXPECT_LT(at_start, 1500 + 60000);
  advance(ms(2000));
  EXPECT_EQ(status()["elapsedMs"].get<std::int64_t>() - at_start, 2000);
}

TEST_F(Session, NoFirstFrameRetriesIntoAttemptFilesUntilStopped) {
  ASSERT_EQ(start(), ok("null"));
  ASSERT_TRUE(advance_until([&] { return started_paths().size() == 2; }));
  // Not before the four seconds without a first frame. Timed by the starts' own virtual times:
  // the start's reply may come a few clock steps after the recorder began.
  EXPECT_GE(started_at()[1] - started_at()[0], ms(4000));
  EXPECT_EQ(started_paths()[1], "Recording 2026-03-01 09.15.00 (part 1 attempt 1).mp4");
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(pending_dir() / "Recording 2026-03-01 09.15.00.mp4"); }));
  ASSERT_TRUE(advance_until([&] { return started_paths().size() == 3; }));
  EXPECT_EQ(started_paths()[2], "Recording 2026-03-01 09.15.00 (part 1 attempt 2).mp4");
  EXPECT_EQ(status()["starting"], true);
  EXPECT_EQ(invoke("capture_stop"), error(std::string(kNothingCapturedText)));
  EXPECT_EQ(finishing_->count.load(), 0);
  advance(ms(8000));
  EXPECT_EQ(started_paths().size(), 3u);
}

TEST_F(Session, PauseResumeNumbersSegmentsAndElapsedIsTheirSum) {
  ASSERT_EQ(start(R"({"mode":"camera"})"), ok("null"));
  advance(ms(5000));
  EXPECT_EQ(invoke("capture_resume"), error("not paused"));
  EXPECT_EQ(invoke("capture_pause"), ok("null"));
  EXPECT_EQ(invoke("capture_pause"), error("already paused"));
  EXPECT_EQ(events_named("capture:state").back(), R"({"paused":true,"recording":true,"starting":false})");
  advance(ms(10000));
  EXPECT_EQ(status()["elapsedMs"], 5000);
  EXPECT_EQ(invoke("capture_resume"), ok("null"));
  advance(ms(3000));
  EXPECT_EQ(status()["elapsedMs"], 8000);
  EXPECT_EQ(invoke("capture_pause"), ok("null"));

  // A resume whose recorder cannot start stays paused; the next one takes the same number.
  fail_next_start_ = true;
  EXPECT_EQ(invoke("capture_resume"), error("the window was closed"));
  EXPECT_EQ(status()["paused"], true);
  EXPECT_EQ(invoke("capture_resume"), ok("null"));
  advance(ms(1000));
  // The first segment is part 1 by count: a resume names the part after the closed ones.
  EXPECT_EQ(started_paths(), (std::vector<std::string>{
                                 "Recording 2026-03-01 09.15.00.mov", "Recording 2026-03-01 09.15.00 (part 2).mov",
                                 "Recording 2026-03-01 09.15.00 (part 3).mov", "Recording 2026-03-01 09.15.00 (part 3).mov"}));

  auto job = session_->stop_recording();
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->recording.segments.size(), 3u);
  EXPECT_EQ(job->recording.segments[2].filename().string(), "Recording 2026-03-01 09.15.00 (part 3).mov");
  EXPECT_EQ(job->recording.recorded_duration, std::chrono::seconds(9));
  EXPECT_EQ(invoke("capture_stop"), error("not recording"));
  EXPECT_EQ(invoke("capture_pause"), error("not recording"));
  EXPECT_EQ(invoke("capture_resume"), error("not recording"));
  --finishing_->count;  // the job was not handed to the import, which would lower it
}

// A screen recorder's frame count trails what it has delivered: one slow to report its first
// frame, or ended before its next progress report, counts none while it runs, and its last
// report, made as it exits, counts what it recorded. Such a segment is kept at a pause and at a
// stop; only one that delivered no frame at all is dropped, and its part number is reused.
TEST_F(Session, AScreenSegmentIsJudgedByTheFramesItReportsAsItEnds) {
  struct Case {
    const char* name;
    int running;  // frames counted by the report made once the recorder runs
    int at_exit;  // frames counted by the report made as it ends
    bool kept;
  };
  const Case cases[] = {
      {"frames reported while it runs", 24, 30, true},
      {"first frames reported only as it ends", 0, 7, true},
      {"no frame delivered", 0, 0, false},
  };
  const auto dir = pending_dir();
  const auto first = dir / "Recording 2026-03-01 09.15.00.mp4";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    screen_child_ = fmt::format(
        "trap 'printf \"frame={}\\nprogress=end\\n\"; exit 255' INT\n"
        "printf 'frame={}\\nprogress=continue\\n'\n"
        "while :; do sleep 0.02; done\n",
        c.at_exit, c.running);
    const std::size_t before = started_paths().size();
    ASSERT_EQ(start(R"({"mic":false})"), ok("null"));
    ASSERT_EQ(invoke("capture_pause"), ok("null"));
    EXPECT_EQ(std::filesystem::exists(first), c.kept);
    ASSERT_EQ(invoke("capture_resume"), ok("null"));
    const auto resumed = dir / started_paths().at(before + 1);
    EXPECT_EQ(resumed.filename().string(), c.kept ? "Recording 2026-03-01 09.15.00 (part 2).mp4"
                                         : "Recording 2026-03-01 09.15.00 (part 1).mp4");

    auto job = session_->stop_recording();
    if (c.kept) {
      ASSERT_TRUE(job) << job.error();
      EXPECT_EQ(job->recording.segments, (std::vector<std::filesystem::path>{first, resumed}));
      --finishing_->count;  // the job was not handed to the import, which would lower it
    } else {
      EXPECT_EQ(job.error(), kNothingCapturedText);
      EXPECT_EQ(finishing_->count.load(), 0);
    }
    EXPECT_EQ(std::filesystem::exists(resumed), c.kept);
    std::filesystem::remove(first);
    std::filesystem::remove(resumed);
  }
}

// A pause answers once its screen recorder has finished its file, which takes a while. Meanwhile
// the status already says paused, at the time recorded up to the pause (not the time before this
// segment), and stands still; a resume asked for then is done after the pause, not refused.
TEST_F(Session, AResumeAskedWhileAPauseClosesItsSegmentIsDoneAfterIt) {
  const auto gate = home_.root() / "segment-may-end";
  screen_child_ = fmt::format(
      "trap 'while [ ! -e \"{}\" ]; do sleep 0.02; done; printf \"frame=30\\nprogress=end\\n\"; exit 255' INT\n"
      "printf 'frame=24\\nprogress=continue\\n'\n"
      "while :; do sleep 0.02; done\n",
      gate.string());
  ASSERT_EQ(start(R"({"mic":false})"), ok("null"));
  ASSERT_TRUE(advance_until([&] { return status()["starting"] == false; }));
  advance(ms(4000));
  const auto at_pause = status()["elapsedMs"].get<std::int64_t>();
  ASSERT_GE(at_pause, 4000);

  auto pause = call("capture_pause");
  ASSERT_TRUE(eventually([&] { return status()["paused"] == true; }));
  auto resume = call("capture_resume");
  EXPECT_EQ(status()["elapsedMs"], at_pause);
  advance(ms(3000));
  EXPECT_EQ(status()["elapsedMs"], at_pause);
  EXPECT_FALSE(pause.answered());
  EXPECT_FALSE(resume.answered());

  std::ofstream{gate}.put('\n');
  EXPECT_EQ(pause.wait(), ok("null"));
  EXPECT_EQ(resume.wait(), ok("null"));
  EXPECT_EQ(status()["paused"], false);
  EXPECT_EQ(started_paths().back(), "Recording 2026-03-01 09.15.00 (part 2).mp4");
  ASSERT_TRUE(advance_until([&] { return status()["starting"] == false; }));
  EXPECT_GE(status()["elapsedMs"].get<std::int64_t>(), at_pause);
  EXPECT_EQ(invoke("capture_cancel"), ok("null"));
}

TEST_F(Session, StreamEndWhilePausedIsIgnoredAndWhileRecordingTearsDown) {
  ASSERT_EQ(start(R"({"mode":"camera"})"), ok("null"));
  auto first = last_recorder();
  EXPECT_EQ(invoke("capture_pause"), ok("null"));
  first->stream_end.end("device vanished");
  std::this_thread::sleep_for(ms(1500));
  EXPECT_EQ(status()["paused"], true);
  EXPECT_TRUE(events_named("capture:error").empty());

  EXPECT_EQ(invoke("capture_resume"), ok("null"));
  last_recorder()->stream_end.end(std::nullopt);
  ASSERT_TRUE(eventually([&] { return !events_named("capture:error").empty(); }));
  EXPECT_EQ(events_named("capture:error").front(),
            R"({"error":"the recording ended by itself (the capture stream stopped delivering); saving what was captured"})");
  ASSERT_TRUE(eventually([&] { return finishing_->count.load() == 0; }));
  EXPECT_EQ(library_changes_count(), 1u);
}

// The cast ended from the desktop's side is saved as a stop is, and the person is told why it
// stopped: the desktop's own Stop of the cast, or PipeWire gone under it.
TEST_F(Session, ACastEndedByTheDesktopIsSavedAndSaysWhy) {
  const std::pair<std::string_view, std::string> cases[] = {
      {capture::kScreenCastEnded,
       R"({"error":"the desktop ended the screen cast (its screen-sharing Stop), so the recording stopped; what was recorded until then is saved"})"},
      {capture::kScreenCastServiceStopped,
       R"({"error":"the recording ended by itself ()" + std::string(capture::kScreenCastServiceStopped) +
           R"(); saving what was captured"})"},
  };
  std::size_t items = library_changes_count();
  for (const auto& [reason, said] : cases) {
    SCOPED_TRACE(reason);
    const std::size_t errors = events_named("capture:error").size();
    ASSERT_EQ(start(R"({"mode":"camera"})"), ok("null"));
    last_recorder()->stream_end.end(std::string(reason));
    ASSERT_TRUE(eventually([&] { return events_named("capture:error").size() > errors; }));
    EXPECT_EQ(events_named("capture:error").back(), said);
    ASSERT_TRUE(eventually([&] { return finishing_->count.load() == 0; }));
    EXPECT_EQ(library_changes_count(), ++items);
  }
}

TEST_F(Session, StopImportsOneItemAndCancelLeavesNothing) {
  ASSERT_EQ(start(R"({"mode":"camera"})"), ok("null"));
  EXPECT_EQ(invoke("capture_stop"), ok("null"));
  EXPECT_EQ(events_named("capture:state").back(), R"({"paused":false,"recording":false,"starting":false})");
  ASSERT_TRUE(eventually([&] { return finishing_->count.load() == 0; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 1);

  ASSERT_EQ(start(R"({"mode":"camera"})"), ok("null"));
  std::ofstream(pending_dir() / "Recording 2026-03-01 09.15.00.notes.jsonl") << "{}\n";
  EXPECT_EQ(invoke("capture_pause"), ok("null"));
  EXPECT_EQ(invoke("capture_resume"), ok("null"));
  EXPECT_EQ(invoke("capture_cancel"), ok("null"));
  EXPECT_EQ(finishing_->count.load(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(pending_dir()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 1);
  EXPECT_EQ(invoke("capture_cancel"), ok("null"));
}

TEST_F(Session, LiveNotesCarryTheRecordedTimeInAPrivateSidecar) {
  EXPECT_EQ(invoke("note_live", R"({"text":"x","source":"app"})"), error("not recording"));
  ASSERT_EQ(start(), ok("null"));
  EXPECT_EQ(invoke("note_live", R"({"text":"before the frame","source":"app"})"), ok("null"));
  advance(ms(1000));
  last_recorder()->frames = 1;
  ASSERT_TRUE(advance_until([&] { return status()["starting"] == false; }));
  advance(ms(2000));
  const auto recorded = status()["elapsedMs"].get<std::int64_t>();
  EXPECT_EQ(invoke("capture_pause"), ok("null"));
  advance(ms(5000));
  EXPECT_EQ(invoke("note_live", R"({"text":"","source":"extension"})"), ok("null"));
  EXPECT_EQ(invoke("note_live", nlohmann::json{{"text", std::string(4096, 'a')}, {"source", "app"}}.dump()), ok("null"));
  EXPECT_EQ(invoke("note_live", nlohmann::json{{"text", std::string(4097, 'a')}, {"source", "app"}}.dump()),
            error("note text is 4097 bytes, over the 4096-byte cap"));
  EXPECT_EQ(invoke("note_live", R"({"text":"x","source":"App"})"), error("unknown note source: App"));

  const auto sidecar = pending_dir() / "Recording 2026-03-01 09.15.00.notes.jsonl";
  EXPECT_EQ(read_file(sidecar), fmt::format(R"({{"offsetMs":0,"text":"before the frame","source":"app"}})"
                                            "\n"
                                            R"({{"offsetMs":{},"text":"","source":"extension"}})"
                                            "\n"
                                            R"({{"offsetMs":{},"text":"{}","source":"app"}})"
                                            "\n",
                                            recorded, recorded, std::string(4096, 'a')));
  EXPECT_EQ(std::filesystem::status(sidecar).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(invoke("capture_cancel"), ok("null"));
  EXPECT_FALSE(std::filesystem::exists(sidecar));
}

// Real recorders on the synthetic camera: a stop that lands while a pause closes its segment (or
// just before it) still hands every closed segment to the import, and nothing stays behind.
TEST_F(Session, StopRacingAPauseKeepsEverySegment) {
  real_recorders_ = true;
  ASSERT_EQ(start(R"({"mode":"camera","mic":false})"), ok("null"));
  advance(ms(1500));
  std::this_thread::sleep_for(ms(1500));
  EXPECT_EQ(invoke("capture_pause"), ok("null"));
  EXPECT_EQ(invoke("capture_resume"), ok("null"));
  std::this_thread::sleep_for(ms(1500));
  auto pause = call("capture_pause");
  auto stop = call("capture_stop");
  const auto paused = pause.wait();
  EXPECT_EQ(stop.wait(), ok("null"));
  EXPECT_TRUE(paused == ok("null") || paused == error("not recording")) << paused;
  ASSERT_TRUE(eventually([&] { return finishing_->count.load() == 0; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 1);
  EXPECT_TRUE(std::filesystem::is_empty(pending_dir()));
}

// A recorder that dies mid-recording (its disk filled up) cannot finish its file; the teardown
// says it saves what was captured, and it does: the complete fragments become the item at once.
TEST_F(Session, ARecorderThatDiesIsSavedUpToItsLastCompleteFragment) {
  real_recorders_ = true;
  ASSERT_EQ(start(R"({"mode":"camera","mic":false})"), ok("null"));
  const auto file = pending_dir() / "Recording 2026-03-01 09.15.00.mov";
  ASSERT_TRUE(eventually([&] {
    const auto layout = read_fragment_layout(file);
    return layout && layout->fragments >= 2;
  }));
  pid_t recorder = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.starts_with("/") && cmdline.find(file.string()) != std::string::npos) {
      recorder = std::stoi(entry.path().filename().string());
    }
  }
  ASSERT_NE(recorder, 0);
  ASSERT_EQ(::kill(recorder, SIGKILL), 0);

  ASSERT_TRUE(eventually([&] { return !events_named("capture:error").empty(); }));
  EXPECT_NE(events_named("capture:error").front().find("saving what was captured"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return finishing_->count.load() == 0 && count("SELECT COUNT(*) FROM media_items") == 1; }));
}

// The desktop's screen-sharing dialog comes before the countdown: a refusal is the start's error
// and nothing is counted or recorded; a grant's display is the one counted down on, recorded and
// reported, and the first segment takes the granted session.
TEST_F(Session, TheScreenSharingDialogIsAskedBeforeTheCountdown) {
  bool ticked_before_dialog = false;
  prepare_screen_ = [&](const capture::CaptureTarget&) -> Result<std::shared_ptr<capture::PortalGrant>> {
    ticked_before_dialog = !events_named("countdown:tick").empty() || !events_named("capture:preroll").empty();
    return fail(std::string(capture::kScreenPermissionNeeded));
  };
  EXPECT_EQ(start(R"({"displayId":5})"), error(std::string(capture::kScreenPermissionNeeded)));
  EXPECT_FALSE(ticked_before_dialog);
  EXPECT_TRUE(events_named("capture:preroll").empty());
  EXPECT_TRUE(started_paths().empty());

  auto grant = std::make_shared<capture::PortalGrant>();
  grant->display_id = 7;
  prepare_screen_ = [&](const capture::CaptureTarget& target) -> Result<std::shared_ptr<capture::PortalGrant>> {
    const auto* display = std::get_if<capture::DisplayTarget>(&target);
    EXPECT_TRUE(display && display->display_id == 5u);
    ticked_before_dialog = !events_named("countdown:tick").empty();
    return grant;
  };
  ASSERT_EQ(start(R"({"displayId":5})"), ok("null"));
  EXPECT_FALSE(ticked_before_dialog);
  EXPECT_EQ(status()["target"], nlohmann::json::parse(R"({"mode":"display","displayId":7,"region":null})"));
  ASSERT_EQ(grants_seen_.size(), 1u);
  EXPECT_EQ(grants_seen_[0], grant);
  EXPECT_EQ(invoke("capture_cancel"), ok("null"));
}

TEST_F(Session, StatusReportsTheTargetAndTheSetting) {
  EXPECT_EQ(invoke("capture_status"),
            ok(R"({"supported":true,"reason":null,"permitted":true,"cameraPermitted":true,"micPermitted":true,)"
               R"("windowsRecordable":true,"recording":false,"paused":false,"starting":false,"canPause":true,"elapsedMs":null,"target":null,)"
               R"("captureDevtools":false})"));
  ASSERT_EQ(start(R"({"region":{"x":0.8,"y":0,"width":0.5,"height":0.5}})"), ok("null"));
  EXPECT_EQ(status()["target"], nlohmann::json::parse(
                                    R"({"mode":"display","displayId":null,"region":{"x":0.8,"y":0.0,"width":0.5,"height":0.5}})"));
  EXPECT_EQ(invoke("capture_cancel"), ok("null"));

  EXPECT_EQ(invoke("get_aec_mic"), ok("false"));
  EXPECT_EQ(invoke("set_aec_mic", R"({"on":true})"), ok("null"));
  EXPECT_EQ(invoke("get_aec_mic"), ok("true"));
  exec("UPDATE app_meta SET value = 'yes' WHERE key = 'aec_mic'");
  EXPECT_EQ(invoke("get_aec_mic"), ok("false"));
}

}  // namespace
}  // namespace quorvane::recording

TEST(ChromiumWindows, TheBrowserIsKnownByItsProgramWhateverItsProfile) {
  using Case = std::pair<std::string, bool>;
  for (const auto& [owner, chromium] : {
           Case{"chromium", true},
           Case{"chromium (/tmp/profile dir)", true},
           Case{"google-chrome (/home/ana/.config/work)", true},
           Case{"Chromium-browser", true},
           Case{"firefox (/tmp/profile)", false},
           Case{"chromium (/tmp/profile", false},
           Case{"chromium-ish (/tmp/p)", false},
           Case{"", false},
       }) {
    EXPECT_EQ(quorvane::recording::is_chromium_browser(owner), chromium) << owner;
  }
}
