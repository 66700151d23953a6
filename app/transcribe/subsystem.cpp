/*
 * Wires transcription into the application's start-up and shutdown as one record of callbacks.
 * register_state builds the models, then the runs that depend on them, and publishes both in the
 * application's state, along with two function wrappers for other callers. The start, background
 * and stop callbacks reach the same objects through shared holders.
 */
#include "transcribe/subsystem.hpp"

#include <memory>

#include "core/app_state.hpp"
#include "library/library_services.hpp"
#include "runtime/log.hpp"
#include "transcribe/model_commands.hpp"
#include "transcribe/transcript_commands.hpp"
#include "transcribe/transcription_runs.hpp"
#include "transcribe/whisper_models.hpp"

namespace quorvane::transcribe {

// The callbacks capture clock and runtime by reference, so both must outlive the record.
startup::SubsystemRecord subsystem(Clock& clock, TaskRuntime& runtime) {
  // Filled by register_state; stop runs only after a start-up that got that far.
  auto models = std::make_shared<std::shared_ptr<WhisperModels>>();
  // The callbacks copy the outer pointer before the object exists. register_state fills the inner
  // one later, and the other callbacks then see it.
  auto runs = std::make_shared<std::shared_ptr<TranscriptionRuns>>();
  return {
      .name = "transcription",
      .register_commands =
          [](commands::Dispatcher& dispatcher) {
            register_model_commands(dispatcher);
            register_transcript_commands(dispatcher);
          },
      .register_state =
          [&clock, &runtime, models, runs](startup::StartContext& context) {
            auto state = context.app.state().get<core::AppState>();
            // Returning here leaves both holders empty. The later callbacks test for that and do
            // nothing.
            if (!state) return;
            *models = std::make_shared<WhisperModels>(state->store, clock);
            context.app.state().manage(*models);
            *runs = std::make_shared<TranscriptionRuns>(RunServices{
                .app = context.app, .store = state->store, .models = *models, .clock = clock, .runtime = runtime});
            context.app.state().manage(*runs);
            // The import hands its new items over inside its own blocking task, one after the other.
            context.app.state().manage(std::make_shared<library::TranscriptionService>(library::TranscriptionService{
                .queue_transcription = [runs = *runs](const std::string& media_id) {
                  runs->transcribe_imported_items({media_id});
                }}));
            // The lambda keeps its own copies of the pointers, so a call does not go through the
            // holders.
            context.app.state().manage(std::make_shared<TranscriptionTools>(TranscriptionTools{
                .transcribe_media = [runs = *runs, models = *models, store = state->store](
                                        const std::string& media_id, const std::optional<std::string>& language) {
                  return transcribe_media_reply(*runs, *models, *store, media_id, language, std::nullopt);
                }}));
          },
      .start =
          [models](startup::StartContext&) {
            if (!*models) return;
            if (const int removed = delete_retired_whisper_models((*models)->library); removed > 0) {
              logging::log(logging::Area::Whisper, "removed {} retired model file(s) from the models dir", removed);
            }
          },
      .start_background =
          [&runtime, runs](startup::StartContext&) {
            if (!*runs) return;
            // The job takes its own share of the runs, which keeps them alive until the backlog
            // call returns.
            runtime.spawn_blocking([runs = *runs] { runs->transcription_backlog(); });
          },
      .stop =
          [models] {
            if (*models) (*models)->shut_down();
          },
  };
}

}  // namespace quorvane::transcribe
