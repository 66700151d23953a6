// A recording through the commands, with the overlays on the headless shell: the countdown
// covers the recorded display while it counts, the bar and the frame (around an area, never
// over a whole display) come with the recording, the frame follows pause and resume, and nothing
// of them is left once it stops.
#include "recording/recording_fixture.hpp"

#include "overlays/overlays.hpp"
#include "overlays/recording_calls.hpp"
#include "support/log_capture.hpp"

#include <algorithm>

namespace quorvane::overlays {
namespace {

using quorvane::testing::ok;
using ms = std::chrono::milliseconds;

class RecordingOverlaysTest : public quorvane::testing::RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    if (HasFatalFailure()) return;
    overlays_ = std::make_shared<Overlays>(app_, runtime_);
    app_.state().manage(overlays_);
    app_.state().manage(std::make_shared<recording::RecordingOverlays>(recording_calls(overlays_)));
    make_session(scripted_options());
  }
  void TearDown() override {
    overlays_->stop();
    RecordingTest::TearDown();
  }
  bool visible(const std::string& label) {
    auto w = app_.window(label);
    return w && w->visible;
  }
  std::vector<std::string> frame_modes() {
    std::vector<std::string> modes;
    for (const auto& e : app_.delivered_events()) {
      if (e.name == "frame:mode") modes.push_back(e.payload_json);
    }
    return modes;
  }

  std::shared_ptr<Overlays> overlays_;
};

TEST_F(RecordingOverlaysTest, ARecordingBringsItsOverlaysAndTakesThemAway) {
  // A whole display gets no frame (it would be recorded); an area gets one outside it, 6 points
  // clear of what is recorded on the synthetic 1920 x 1080 display.
  struct Case {
    const char* args;
    std::optional<shell::WindowSize> frame;
  };
  const Case cases[] = {
      {R"({"mode":"display"})", std::nullopt},
      {R"({"mode":"display","region":{"x":0.25,"y":0.25,"width":0.5,"height":0.5}})", shell::WindowSize{972, 552}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    quorvane::testing::LogCapture log;
    auto nones = [&] {
      const auto lines = log.texts();
      return std::count(lines.begin(), lines.end(), "[quorvane] frame: none over a full-screen recording");
    };
    bool counting_over_the_display = false;
    auto start = call("capture_start", c.args);
    auto answer = drive(start, {{ms(0),
                                 [&] {
                                   (void)eventually([&] { return visible("countdown"); });
                                   auto countdown = app_.window("countdown");
                                   counting_over_the_display = countdown && countdown->visible &&
                                                               countdown->size == shell::WindowSize{1920, 1080};
                                   app_.emit_from_window("countdown:ready", nullptr);
                                 }}});
    ASSERT_EQ(answer, ok("null"));
    EXPECT_TRUE(counting_over_the_display);
    EXPECT_FALSE(visible("countdown")) << "hidden when the count ends";
    EXPECT_TRUE(visible("record-controls"));
    if (c.frame) {
      ASSERT_TRUE(eventually([&] { return visible("record-frame"); }));
      EXPECT_EQ(app_.window("record-frame")->config.route, "record-frame/recording");
      EXPECT_EQ(app_.window("record-frame")->size, *c.frame);
      EXPECT_EQ(app_.window("record-frame")->position.x, 474);
      EXPECT_EQ(app_.window("record-frame")->position.y, 264);
    } else {
      ASSERT_TRUE(eventually([&] { return nones() == 1; }));
      EXPECT_FALSE(app_.has_window("record-frame"));
    }

    const auto modes_before = frame_modes().size();
    EXPECT_EQ(invoke("capture_pause"), ok("null"));
    EXPECT_EQ(frame_modes().size(), modes_before + 1);
    EXPECT_EQ(frame_modes().back(), R"("paused")");
    EXPECT_EQ(invoke("capture_resume"), ok("null"));
    if (c.frame) {
      ASSERT_TRUE(eventually([&] { return frame_modes().back() == R"("recording")"; }));
      EXPECT_TRUE(visible("record-frame")) << "a resume frames the area again";
    } else {
      ASSERT_TRUE(eventually([&] { return nones() == 2; })) << "nor after a resume";
      EXPECT_FALSE(app_.has_window("record-frame"));
    }

    last_recorder()->frames = 1;
    EXPECT_EQ(invoke("capture_stop"), ok("null"));
    app_.run_pending();
    EXPECT_FALSE(app_.has_window("record-frame"));
    EXPECT_FALSE(visible("record-controls"));
    EXPECT_FALSE(visible("countdown"));
  }
}

// The count waits for its face only where a page can say it is painted: on the shell without
// pages it counts at once, and a page that never says so is waited for up to the limit.
TEST_F(RecordingOverlaysTest, TheCountWaitsForItsFaceOnlyWhereItHasAPage) {
  // Other timers (the hover tracker, the placement probes) share the virtual clock, so a step
  // may land late: the start is placed in a range, with the 2.2 s wait wholly in or out of it.
  // It is counted from the count's own beginning (what comes before it, such as the last case's
  // import still taking the workers, is real work), and time stands still once the count ends.
  struct Case {
    const char* what;
    bool pages_run;
    ms earliest, before;
  };
  const Case cases[] = {
      {"no pages", false, ms(3000), ms(3000 + 2200)},
      {"a page that never reports", true, ms(2200 + 3000), ms(2200 + 3000 + 2200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_.set_pages_run(c.pages_run);
    const std::size_t before = started_paths().size();
    std::mutex mutex;
    std::optional<Clock::time_point> count_began;
    bool count_ended = false;
    const auto listener = app_.listen("capture:preroll", [&](const nlohmann::json& payload) {
      std::lock_guard lock(mutex);
      if (payload.value("active", false)) count_began = clock_.now();
      else count_ended = true;
    });
    const auto answer = drive(call("capture_start", R"({"mode":"display"})"), {}, [&] {
      std::lock_guard lock(mutex);
      return count_ended;
    });
    app_.unlisten(listener);
    ASSERT_EQ(answer, ok("null"));
    ASSERT_EQ(started_paths().size(), before + 1);
    ASSERT_TRUE(count_began.has_value());
    const auto at = std::chrono::duration_cast<ms>(started_at().back() - *count_began);
    EXPECT_GE(at, c.earliest);
    EXPECT_LT(at, c.before);
    last_recorder()->frames = 1;
    EXPECT_EQ(invoke("capture_stop"), ok("null"));
    app_.run_pending();
  }
}

}  // namespace
}  // namespace quorvane::overlays
