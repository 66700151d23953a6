#include "finish/subsystem.hpp"

#include <memory>

#include "core/app_state.hpp"
#include "finish/finish_services.hpp"
#include "finish/recovery_loop.hpp"

namespace quorvane::finish {

startup::SubsystemRecord subsystem(Clock& clock) {
  auto loop = std::make_shared<std::unique_ptr<RecoveryLoop>>();
  return {
      .name = "finish",
      .register_state = [](startup::StartContext& context) {
        context.app.state().manage(std::make_shared<FinishesInFlight>());
      },
      .start_background =
          [&clock, loop](startup::StartContext& context) {
            auto state = context.app.state().get<core::AppState>();
            if (!state) return;
            *loop = std::make_unique<RecoveryLoop>(context.app, state->store, clock);
          },
      .stop =
          [loop] {
            if (*loop) (*loop)->stop();
          },
  };
}

}  // namespace quorvane::finish
