/*
 * Ties meeting detection into startup through a record of callbacks that register the commands,
 * manage a MeetingWatcher and switch it off at the end. The watcher receives a factory, so each
 * switch-on builds a new detector with a new input watch, and its hooks look up the recording
 * state afresh at each call.
 */
#include "meeting/subsystem.hpp"

#include "library/library_services.hpp"
#include "meeting/meeting_commands.hpp"
#include "meeting/meeting_detector.hpp"
#include "recording/recording_session.hpp"

namespace quorvane::meeting {

startup::SubsystemRecord subsystem(TaskRuntime& runtime, std::function<std::unique_ptr<InputActivity>()> activity) {
  // Both callbacks copy the outer pointer, so `stop` sees the watcher that register_state puts in
  // later; until then the slot is empty and `stop` does nothing.
  auto watcher = std::make_shared<std::shared_ptr<MeetingWatcher>>();
  return {
      .name = "meeting",
      .register_commands = [](commands::Dispatcher& dispatcher) { register_meeting_commands(dispatcher); },
      .register_state =
          [&runtime, watcher, activity](startup::StartContext& context) {
            shell::Shell& app = context.app;
            auto make = [&app, &runtime, activity]() -> std::unique_ptr<MeetingDetector> {
              DetectorHooks hooks;
              hooks.busy = [&app] {
                auto session = app.state().get<recording::RecordingSession>();
                if (session && session->state().capture_starting.load(std::memory_order_acquire)) return true;
                if (meeting_suppressed().load()) return true;
                auto recording = app.state().get<library::RecordingActivity>();
                return recording && recording->is_recording_active();
              };
              hooks.offer = [&app](std::vector<std::string> names) {
                // Offers arise on the detector's thread, so the names move into a task for the
                // main thread.
                app.post_main([&app, names = std::move(names)] { show_meeting_banner(app, names); });
              };
              return std::make_unique<MeetingDetector>(runtime.clock(), activity(), std::move(hooks));
            };
            *watcher = std::make_shared<MeetingWatcher>(make);
            app.state().manage(*watcher);
          },
      .stop =
          [watcher] {
            if (*watcher) (*watcher)->set(false);
          },
  };
}

}  // namespace quorvane::meeting
