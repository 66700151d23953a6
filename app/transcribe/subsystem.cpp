#include "transcribe/subsystem.hpp"

#include <memory>

#include "core/app_state.hpp"
#include "runtime/log.hpp"
#include "transcribe/model_commands.hpp"
#include "transcribe/whisper_models.hpp"

namespace quorvane::transcribe {

startup::SubsystemRecord subsystem(Clock& clock) {
  // Filled by register_state; stop runs only after a start-up that got that far.
  auto models = std::make_shared<std::shared_ptr<WhisperModels>>();
  return {
      .name = "transcription",
      .register_commands = register_model_commands,
      .register_state =
          [&clock, models](startup::StartContext& context) {
            auto state = context.app.state().get<core::AppState>();
            if (!state) return;
            *models = std::make_shared<WhisperModels>(state->store, clock);
            context.app.state().manage(*models);
          },
      .start =
          [models](startup::StartContext&) {
            if (!*models) return;
            if (const int removed = delete_retired_whisper_models((*models)->library); removed > 0) {
              logging::log(logging::Area::Whisper, "removed {} retired model file(s) from the models dir", removed);
            }
          },
      .stop =
          [models] {
            if (*models) (*models)->shut_down();
          },
  };
}

}  // namespace quorvane::transcribe
