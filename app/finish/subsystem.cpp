#include "finish/subsystem.hpp"

#include <memory>

#include "core/app_state.hpp"
#include "finish/deferred_watcher.hpp"
#include "finish/finish_services.hpp"
#include "finish/parallel_transcription.hpp"
#include "finish/recovery_loop.hpp"

namespace quorvane::finish {

startup::SubsystemRecord subsystem(Clock& clock, TaskRuntime& runtime) {
  auto loop = std::make_shared<std::unique_ptr<RecoveryLoop>>();
  auto watchers = std::make_shared<std::shared_ptr<DeferredWatchers>>();
  return {
      .name = "finish",
      .register_state =
          [&clock, &runtime, watchers](startup::StartContext& context) {
            auto finishing = std::make_shared<FinishesInFlight>();
            context.app.state().manage(finishing);
            if (auto runs = context.app.state().get<transcribe::TranscriptionRuns>()) {
              context.app.state().manage(
                  std::make_shared<ParallelTranscription>(parallel_transcription_over(runs, runtime)));
            }
            auto state = context.app.state().get<core::AppState>();
            if (!state) return;
            *watchers = std::make_shared<DeferredWatchers>(context.app, state->store, clock, finishing);
            context.app.state().manage(*watchers);
          },
      .start_background =
          [&clock, loop](startup::StartContext& context) {
            auto state = context.app.state().get<core::AppState>();
            if (!state) return;
            *loop = std::make_unique<RecoveryLoop>(context.app, state->store, clock);
          },
      .stop =
          [loop, watchers] {
            if (*loop) (*loop)->stop();
            if (*watchers) (*watchers)->stop_all();
          },
  };
}

}  // namespace quorvane::finish
