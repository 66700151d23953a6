#pragma once
// The meeting detector: a thread ("quorvane-meeting-watch") that reads the input devices every
// 2 s and after every change the sound server reports, and runs the offer rule on the injected
// clock. An offer hands the names of the devices in use to `offer` (which shows the banner on
// the main thread). MeetingWatcher is the managed slot that `set_meeting_detect` starts and
// stops it through; stopping joins the thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "meeting/input_activity.hpp"
#include "meeting/meeting_offer.hpp"
#include "runtime/clock.hpp"

namespace quorvane::meeting {

// Offers are suppressed (the page asked for quiet); in memory only, false at launch.
std::atomic<bool>& meeting_suppressed();

struct DetectorHooks {
  // A recording is being started or made, or offers are suppressed.
  std::function<bool()> busy;
  // An offer, with the names of the devices in use in ascending id.
  std::function<void(std::vector<std::string> names)> offer;
};

struct DetectorOptions {
  std::chrono::milliseconds poll = std::chrono::seconds(2);
};

class MeetingDetector {
 public:
  MeetingDetector(Clock& clock, std::unique_ptr<InputActivity> activity, DetectorHooks hooks,
                  DetectorOptions options = {});
  ~MeetingDetector();  // stops and joins
  MeetingDetector(const MeetingDetector&) = delete;
  MeetingDetector& operator=(const MeetingDetector&) = delete;

  void start();
  void stop();
  bool running() const { return thread_.joinable(); }

  // One reading of the devices and one step of the offer rule (the thread's work; tests call it).
  void evaluate();
  MeetingOffer::State offer_state();

 private:
  void run();

  Clock& clock_;
  std::unique_ptr<InputActivity> activity_;
  DetectorHooks hooks_;
  DetectorOptions options_;

  std::mutex control_mutex_;
  std::condition_variable control_cv_;
  bool stop_ = false;
  bool changed_ = false;

  std::mutex offer_mutex_;  // one evaluation at a time
  MeetingOffer offer_;
  std::thread thread_;
};

// The managed slot: empty until set_meeting_detect turns detection on.
class MeetingWatcher {
 public:
  using Factory = std::function<std::unique_ptr<MeetingDetector>()>;
  explicit MeetingWatcher(Factory factory) : factory_(std::move(factory)) {}

  // On: starts a detector unless one runs. Off: stops and joins the running one.
  void set(bool on);
  bool running();

 private:
  std::mutex mutex_;
  Factory factory_;
  std::unique_ptr<MeetingDetector> detector_;
};

}  // namespace quorvane::meeting
