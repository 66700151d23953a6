/*
 * Watches the audio inputs on a thread of its own and turns their use into meeting offers. run()
 * registers a change callback, then wakes on a change, a stop or the poll interval and calls
 * evaluate(), which reads the devices, steps the offer rule and passes an offer to the hook.
 * control_mutex_ guards the wake flags and offer_mutex_ the rule's state.
 */
#include "meeting/meeting_detector.hpp"

#include <pthread.h>

#include "runtime/log.hpp"

namespace quorvane::meeting {

using logging::Area;

std::atomic<bool>& meeting_suppressed() {
  static std::atomic<bool> suppressed{false};
  return suppressed;
}

MeetingDetector::MeetingDetector(Clock& clock, std::unique_ptr<InputActivity> activity, DetectorHooks hooks,
                                 DetectorOptions options)
    : clock_(clock), activity_(std::move(activity)), hooks_(std::move(hooks)), options_(options) {}

MeetingDetector::~MeetingDetector() { stop(); }

void MeetingDetector::start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(control_mutex_);
    stop_ = false;
  }
  thread_ = std::thread([this] { run(); });
  // Thread names are at most 15 bytes here.
  pthread_setname_np(thread_.native_handle(), std::string("quorvane-meeting-watch").substr(0, 15).c_str());
}

void MeetingDetector::stop() {
  {
    std::lock_guard lock(control_mutex_);
    // Set under the mutex, so the thread cannot miss it between testing the flags and going to
    // sleep.
    stop_ = true;
  }
  control_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MeetingDetector::run() {
  if (auto watching = activity_->watch([this] {
        {
          std::lock_guard lock(control_mutex_);
          changed_ = true;
        }
        control_cv_.notify_all();
      });
      !watching) {
    logging::log(Area::Tasks, "meeting-watch device-set listener failed ({})", watching.error());
  }
  evaluate();
  while (true) {
    {
      std::unique_lock lock(control_mutex_);
      control_cv_.wait_for(lock, options_.poll, [this] { return stop_ || changed_; });
      if (stop_) break;
      // Cleared before the reading, so a change reported during it causes another pass at once.
      changed_ = false;
    }
    // control_mutex_ must be free here: the change callback takes it on the activity's own thread,
    // which devices() may be waiting for.
    evaluate();
  }
  // The sound server connection goes with the thread.
  activity_.reset();
}

void MeetingDetector::evaluate() {
  if (!activity_) return;
  std::vector<std::string> in_use;
  for (const auto& device : activity_->devices()) {
    if (device.running) in_use.push_back(device.name);
  }
  const bool busy = hooks_.busy && hooks_.busy();
  bool offered = false;
  {
    std::lock_guard lock(offer_mutex_);
    offered = offer_.update(!in_use.empty(), busy, clock_.now());
  }
  // Called with offer_mutex_ released, so the hook may read offer_state().
  if (offered && hooks_.offer) hooks_.offer(std::move(in_use));
}

MeetingOffer::State MeetingDetector::offer_state() {
  std::lock_guard lock(offer_mutex_);
  return offer_.state();
}

void MeetingWatcher::set(bool on) {
  std::lock_guard lock(mutex_);
  if (on && !detector_) {
    detector_ = factory_();
    if (detector_) detector_->start();
  } else if (!on && detector_) {
    // The slot's mutex is held through the join, so a concurrent set(true) starts its detector
    // only after the old thread has ended.
    detector_->stop();
    detector_.reset();
  }
}

bool MeetingWatcher::running() {
  std::lock_guard lock(mutex_);
  return detector_ && detector_->running();
}

}  // namespace quorvane::meeting
