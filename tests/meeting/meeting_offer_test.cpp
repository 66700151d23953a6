// The offer rule on a virtual clock, the classifier, and the detector over a scripted input
// watch: when an offer comes, what keeps it quiet, and that stopping joins its thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "meeting/meeting_detector.hpp"
#include "meeting/meeting_offer.hpp"
#include "runtime/clock.hpp"
#include "support/time_scale.hpp"

namespace quorvane::meeting {
namespace {

using namespace std::chrono_literals;
using State = MeetingOffer::State;

// The microphone in use from t = 0 for `use`, then idle; evaluations every 500 ms up to `until`.
int offers_over(Clock::duration use, Clock::duration until, std::function<bool(Clock::duration)> busy = {}) {
  VirtualClock clock;
  MeetingOffer offer;
  const auto start = clock.now();
  int offers = 0;
  for (auto t = 0ms; t <= until; t += 500ms) {
    clock.advance_to(start + t);
    if (offer.update(t < use, busy && busy(t), clock.now())) ++offers;
  }
  return offers;
}

TEST(MeetingOffer, FourWholeSecondsOfUseMakeOneOffer) {
  struct Case {
    Clock::duration use;
    int offers;
  };
  const Case cases[] = {{3500ms, 0}, {4000ms, 0}, {4500ms, 1}, {5s, 1}, {1h, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(offers_over(c.use, c.use + 1s), c.offers) << std::chrono::duration_cast<std::chrono::milliseconds>(c.use).count();
  }
  // 4.0 s is reached only at the evaluation that sees exactly 4 s: with the last one at 3.5 s no
  // offer; 3.9 s counts as 3.
  VirtualClock clock;
  MeetingOffer offer;
  const auto t0 = clock.now();
  EXPECT_FALSE(offer.update(true, false, t0));
  EXPECT_FALSE(offer.update(true, false, t0 + 3900ms));
  EXPECT_TRUE(offer.update(true, false, t0 + 4000ms));
}

TEST(MeetingOffer, AfterAnOfferThirtyIdleSecondsReArm) {
  VirtualClock clock;
  MeetingOffer offer;
  const auto t0 = clock.now();
  offer.update(true, false, t0);
  EXPECT_TRUE(offer.update(true, false, t0 + 5s));
  EXPECT_EQ(offer.state(), State::Quiet);
  // Still in use an hour later: no second offer.
  EXPECT_FALSE(offer.update(true, false, t0 + 1h));
  // Idle from then on: quiet for 29 s, armed again at 30 s, then a fresh use offers again.
  const auto idle = t0 + 1h + 1s;
  EXPECT_FALSE(offer.update(false, false, idle));
  EXPECT_FALSE(offer.update(false, false, idle + 29s));
  EXPECT_EQ(offer.state(), State::Quiet);
  EXPECT_FALSE(offer.update(false, false, idle + 30s));
  EXPECT_EQ(offer.state(), State::Idle);
  EXPECT_FALSE(offer.update(true, false, idle + 31s));
  EXPECT_TRUE(offer.update(true, false, idle + 35s));
}

TEST(MeetingOffer, BusyKeepsItQuietAndTheEndOfARecordingNeedsARest) {
  // Recording from 2 s to 20 s while the microphone is in use all along: no offer at all, since
  // the microphone never rested 30 s after the recording.
  EXPECT_EQ(offers_over(1h, 60s, [](Clock::duration t) { return t >= 2s && t < 20s; }), 0);
  // Busy interrupts a pending use; a short idle gap does not re-arm.
  VirtualClock clock;
  MeetingOffer offer;
  const auto t0 = clock.now();
  offer.update(true, false, t0);
  EXPECT_FALSE(offer.update(true, true, t0 + 3s));
  EXPECT_EQ(offer.state(), State::Quiet);
  EXPECT_FALSE(offer.update(false, false, t0 + 4s));
  EXPECT_FALSE(offer.update(true, false, t0 + 10s));  // in use again: the idle clock starts over
  EXPECT_FALSE(offer.update(false, false, t0 + 11s));
  EXPECT_FALSE(offer.update(false, false, t0 + 40s));
  EXPECT_EQ(offer.state(), State::Quiet);
  EXPECT_FALSE(offer.update(false, false, t0 + 41s));
  EXPECT_EQ(offer.state(), State::Idle);
}

TEST(MeetingOffer, ClassifierNamesTheMeeting) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> frontmost;
    const char* label;
  };
  const Case cases[] = {
      {{"Built-in Microphone", "Microsoft Teams Audio"}, "us.zoom.xos", "Teams meeting detected"},
      {{"ZoomAudioDevice"}, std::nullopt, "Zoom meeting detected"},
      {{"WEBEX virtual mic", "Microsoft Teams Audio"}, std::nullopt, "Webex meeting detected"},
      {{"Mic"}, "us.zoom.xos", "Zoom meeting detected"},
      {{"Mic"}, "com.apple.FaceTime", "Call detected"},
      {{"Mic"}, "com.microsoft.teams2", "Teams meeting detected"},
      {{"Mic"}, "com.tinyspeck.slackmacgap", "Huddle detected"},
      {{"Mic"}, "com.cisco.webexmeetingsapp", "Webex meeting detected"},
      {{"Mic"}, "com.webex.meetingmanager", "Webex meeting detected"},
      {{"Mic"}, "Cisco-Systems.Spark", "Webex meeting detected"},
      {{"Mic"}, "Cisco-Systems", "Meeting detected"},
      {{"Mic"}, "US.ZOOM.XOS", "Meeting detected"},
      {{"Mic"}, std::nullopt, "Meeting detected"},
      {{"\u00C9COUTE ZOOMAUDIODEVICE"}, std::nullopt, "Zoom meeting detected"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_meeting(c.names, c.frontmost), c.label) << c.label;
}

// An input watch whose devices the test sets.
class ScriptedActivity final : public InputActivity {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<InputDevice> devices;
    std::function<void()> on_change;
    std::atomic<bool> destroyed{false};
    std::atomic<int> readings{0};
  };
  explicit ScriptedActivity(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~ScriptedActivity() override { shared_->destroyed = true; }
  Status watch(std::function<void()> on_change) override {
    std::lock_guard lock(shared_->mutex);
    shared_->on_change = std::move(on_change);
    return {};
  }
  std::vector<InputDevice> devices() override {
    ++shared_->readings;
    std::lock_guard lock(shared_->mutex);
    return shared_->devices;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

TEST(MeetingDetector, OffersTheNamesInUseOnTheInjectedClock) {
  VirtualClock clock;
  auto shared = std::make_shared<ScriptedActivity::Shared>();
  shared->devices = {{7, "Headset", true}, {2, "Desk mic", false}, {9, "Webcam mic", true}};
  std::vector<std::vector<std::string>> offers;
  bool busy = false;
  MeetingDetector detector(clock, std::make_unique<ScriptedActivity>(shared),
                           {[&] { return busy; }, [&](std::vector<std::string> names) { offers.push_back(names); }});
  detector.evaluate();
  clock.advance(3500ms);
  detector.evaluate();
  EXPECT_TRUE(offers.empty());
  clock.advance(500ms);
  detector.evaluate();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0], (std::vector<std::string>{"Headset", "Webcam mic"}));
  clock.advance(1h);
  detector.evaluate();
  EXPECT_EQ(offers.size(), 1u);
}

TEST(MeetingDetector, AChangeWakesTheThreadAndStopJoinsIt) {
  VirtualClock clock;
  auto shared = std::make_shared<ScriptedActivity::Shared>();
  std::atomic<int> offers{0};
  DetectorOptions options;
  options.poll = std::chrono::hours(1);  // only changes wake it
  std::atomic<MeetingDetector*> made{nullptr};
  MeetingWatcher watcher([&] {
    auto detector = std::make_unique<MeetingDetector>(
        clock, std::make_unique<ScriptedActivity>(shared),
        DetectorHooks{[] { return false; }, [&](auto) { ++offers; }}, options);
    made = detector.get();
    return detector;
  });
  watcher.set(true);
  watcher.set(true);  // one detector, one thread
  EXPECT_TRUE(watcher.running());
  auto wait_for = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + testing::scaled(10s);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return shared->readings >= 1; }));
  auto notify = [&] {
    std::function<void()> on_change;
    {
      std::lock_guard lock(shared->mutex);
      on_change = shared->on_change;
    }
    ASSERT_TRUE(on_change);
    on_change();
  };
  {
    std::lock_guard lock(shared->mutex);
    shared->devices = {{1, "Mic", true}};
  }
  notify();
  // The change woke the thread once the microphone counts as in use: only then was the moment it
  // started read off the clock, which must not be moved before that.
  ASSERT_TRUE(wait_for([&] { return made.load()->offer_state() == MeetingOffer::State::Pending; }));
  clock.advance(4s);
  notify();
  ASSERT_TRUE(wait_for([&] { return offers == 1; }));
  watcher.set(false);
  EXPECT_FALSE(watcher.running());
  EXPECT_TRUE(shared->destroyed);  // the watch went with the joined thread
  watcher.set(false);               // none running: nothing
}

}  // namespace
}  // namespace quorvane::meeting
