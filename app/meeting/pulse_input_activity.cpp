// Input activity from PulseAudio: a threaded main loop subscribed to source and source-output
// changes; each reading lists the sources and the recording streams afresh.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "meeting/input_activity.hpp"

namespace quorvane::meeting {

namespace {

// Two threads meet here: the caller of watch() and devices(), and the main loop's thread, which
// runs the callbacks. While the loop runs, the caller touches the context only under the loop
// lock.
class PulseInputActivity final : public InputActivity {
 public:
  PulseInputActivity() : loop_(pa_threaded_mainloop_new()) {}

  ~PulseInputActivity() override {
    if (loop_ == nullptr) return;
    // Stopping ends the loop thread, so no callback can run during the teardown and the calls
    // below need no lock. It must be called without the loop lock held.
    pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  Status watch(std::function<void()> on_change) override {
    if (loop_ == nullptr) return fail("no sound server main loop");
    // Stored before the loop thread starts, so its callback finds the function in place.
    on_change_ = std::move(on_change);
    if (pa_threaded_mainloop_start(loop_) < 0) return fail("the sound server main loop did not start");
    pa_threaded_mainloop_lock(loop_);
    Status connected = connect_locked();
    pa_threaded_mainloop_unlock(loop_);
    return connected;
  }

  std::vector<InputDevice> devices() override {
    // Before a successful watch() context_ may still be null.
    if (!ready_) return {};
    // The list callbacks write into this local object, so both operations must be over before it
    // goes out of scope; wait_locked sees to that.
    Reading reading;
    reading.loop = loop_;
    pa_threaded_mainloop_lock(loop_);
    // The connection can be lost after ready_ was set; both lists then stay empty, and so does the
    // result.
    if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
      wait_locked(pa_context_get_source_info_list(context_, on_source, &reading));
      wait_locked(pa_context_get_source_output_info_list(context_, on_source_output, &reading));
    }
    pa_threaded_mainloop_unlock(loop_);
    std::vector<InputDevice> devices;
    for (auto& [index, device] : reading.sources) {
      // Sources 1 and 4 with a foreign stream on 4 give 1 idle and 4 running. A stream on an
      // output's monitor matches no entry here and has no effect.
      device.running = reading.recorded.contains(index);
      devices.push_back(std::move(device));
    }
    return devices;  // std::map keeps them in ascending id
  }

 private:
  struct Reading {
    std::map<std::uint32_t, InputDevice> sources;
    std::map<std::uint32_t, int> recorded;  // source index -> streams of other programs
    pa_threaded_mainloop* loop = nullptr;
  };

  Status connect_locked() {
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "quorvane meeting watch");
    if (context_ == nullptr) return fail("no sound server context");
    // Each state change signals the loop, which wakes the wait further down; without it the
    // connecting thread would sleep on.
    pa_context_set_state_callback(
        context_, +[](pa_context*, void* data) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0); },
        loop_);
    // Never start a sound server of our own just to watch it.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail(pa_strerror(pa_context_errno(context_)));
    }
    // The state is read again after each wake, since connecting passes through several states
    // before it is ready or has failed.
    while (true) {
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return fail(pa_strerror(pa_context_errno(context_)));
      pa_threaded_mainloop_wait(loop_);
    }
    pa_context_set_subscribe_callback(
        context_,
        +[](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* data) {
          // Runs on the loop thread, where the loop lock may not be taken, so on_change_ must not
          // call devices(); the detector's callback only sets a flag and notifies.
          auto* self = static_cast<PulseInputActivity*>(data);
          if (self->on_change_) self->on_change_();
        },
        this);
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
    pa_operation* subscribed = pa_context_subscribe(context_, mask, nullptr, nullptr);
    if (subscribed == nullptr) return fail(pa_strerror(pa_context_errno(context_)));
    // This gives up only the handle of the request; the subscription itself stays.
    pa_operation_unref(subscribed);
    ready_ = true;
    return {};
  }

  // Call with the loop lock held: waiting releases it so that the loop thread can run the
  // callbacks. This takes over the operation's reference; a null one, from a request that could
  // not be made, is skipped.
  void wait_locked(pa_operation* operation) {
    if (operation == nullptr) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(operation);
  }

  static void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* reading = static_cast<Reading*>(data);
    // eol is positive at the list's end and negative on an error, so a failed listing wakes the
    // reader too.
    if (eol != 0 || info == nullptr) {
      pa_threaded_mainloop_signal(reading->loop, 0);  // the reader waits for the list's end
      return;
    }
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;  // an output's monitor, not a microphone
    std::string name = info->description != nullptr && *info->description != '\0'
                           ? info->description
                           : fmt::format("<device {}>", info->index);
    reading->sources[info->index] = InputDevice{info->index, std::move(name), false};
  }

  static void on_source_output(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    auto* reading = static_cast<Reading*>(data);
    if (eol != 0 || info == nullptr) {
      pa_threaded_mainloop_signal(reading->loop, 0);  // the reader waits for the list's end
      return;
    }
    // A corked stream is paused, so a program that merely holds one open does not make the device
    // count as running.
    if (info->corked != 0) return;
    // A stream that names no process is counted as another program's.
    if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
      if (std::strtol(pid, nullptr, 10) == static_cast<long>(::getpid())) return;
    }
    ++reading->recorded[info->source];
  }

  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
  bool ready_ = false;
  std::function<void()> on_change_;
};

}  // namespace

std::unique_ptr<InputActivity> pulse_input_activity() { return std::make_unique<PulseInputActivity>(); }

}  // namespace quorvane::meeting
