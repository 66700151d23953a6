#include "recording/subsystem.hpp"

#include <memory>

#include "commands/settings_commands.hpp"
#include "core/app_state.hpp"
#include "finish/finish_services.hpp"
#include "library/library_services.hpp"
#include "recording/capture_prefs.hpp"
#include "recording/recording_commands.hpp"
#include "recording/recording_session.hpp"
#include "recording/recording_tools.hpp"

namespace quorvane::recording {

startup::SubsystemRecord subsystem(Clock& clock, TaskRuntime& runtime) {
  auto session = std::make_shared<std::shared_ptr<RecordingSession>>();
  return {
      .name = "recording",
      .register_commands =
          [](commands::Dispatcher& dispatcher) {
            commands::register_settings_commands(dispatcher);
            register_recording_commands(dispatcher);
            register_capture_pref_commands(dispatcher);
          },
      .prepare = [](startup::StartContext& context) { install_capture_prefs(context.store); },
      .register_state =
          [&clock, &runtime, session](startup::StartContext& context) {
            auto state = context.app.state().get<core::AppState>();
            auto finishing = context.app.state().get<finish::FinishesInFlight>();
            if (!state || !finishing) return;
            *session = std::make_shared<RecordingSession>(context.app, runtime, clock, state->store, finishing);
            (*session)->attach();
            context.app.state().manage(*session);
            std::weak_ptr<RecordingSession> weak = *session;
            context.app.state().manage(std::make_shared<RecordingTools>(recording_tools(weak)));
            context.app.state().manage(std::make_shared<finish::CapturePhase>(finish::CapturePhase{[weak] {
              auto live = weak.lock();
              return !live || live->is_idle();
            }}));
            context.app.state().manage(
                std::make_shared<library::RecordingActivity>(library::RecordingActivity{[weak] {
                  auto live = weak.lock();
                  return live && live->state().is_recording_active();
                }}));
          },
      .stop =
          [session] {
            if (*session) (*session)->shutdown();
          },
  };
}

}  // namespace quorvane::recording
