/*
 * Builds the start-up record that wires diarization into the application. Its registration step
 * creates the models object and the jobs object, gives the jobs their ways out as callbacks on the
 * shell, and puts the jobs and the hand-off for saved transcripts into managed state. The stop
 * step is a separate closure built before the models exist, so both steps share a pointer cell
 * that the first fills and the second reads.
 */
#include "speakers/subsystem.hpp"

#include <memory>

#include "core/app_state.hpp"
#include "runtime/xdg_dirs.hpp"
#include "shell/library_events.hpp"
#include "speakers/diarization_jobs.hpp"
#include "speakers/speaker_services.hpp"
#include "speakers/speaker_commands.hpp"
#include "transcribe/transcription_runs.hpp"

namespace quorvane::speakers {

startup::SubsystemRecord subsystem(TaskRuntime& runtime) {
  // Filled by register_state; stop runs only after a start-up that got that far.
  auto models = std::make_shared<std::shared_ptr<DiarizationModels>>();
  return {
      .name = "speakers",
      .register_commands = [](commands::Dispatcher& dispatcher) { register_speaker_commands(dispatcher); },
      .register_state =
          [&runtime, models](startup::StartContext& context) {
            auto state = context.app.state().get<core::AppState>();
            // Without the application state there is no store to work on: nothing is registered,
            // and the models cell stays null, which the stop step checks for.
            if (!state) return;
            shell::Shell& app = context.app;
            *models = std::make_shared<DiarizationModels>(xdg::models_dir);
            auto diarization = std::make_shared<Diarization>(JobServices{
                .store = state->store,
                .models = *models,
                .engine = sherpa_speaker_engine(),
                .runtime = runtime,
                .emit = [&app](const std::string& name, const nlohmann::json& payload) { (void)app.emit_all(name, payload); },
                .refresh_manifests =
                    [&app] {
                      auto refresher = app.state().get<shell::ManifestRefresher>();
                      if (refresher && refresher->request_manifest_refresh) refresher->request_manifest_refresh();
                    },
                .after_speakers =
                    [&app](const std::string& media_id, bool automatic) {
                      // Looked up when the callback runs, not captured here, so a service
                      // registered after this step is still found.
                      auto enrichment = app.state().get<EnrichmentAfterSpeakers>();
                      if (enrichment && enrichment->schedule_auto_enrichment) {
                        enrichment->schedule_auto_enrichment(media_id, automatic);
                      }
                    },
            });
            app.state().manage(diarization);
            // The closure shares ownership of the jobs object, which therefore lives at least as
            // long as the hand-off.
            app.state().manage(std::make_shared<transcribe::SpeakerHandOff>(transcribe::SpeakerHandOff{
                .transcript_saved = [diarization](const std::string& media_id) { diarization->transcript_saved(media_id); },
            }));
          },
      .stop =
          [models] {
            if (*models) (*models)->shut_down();
          },
  };
}

}  // namespace quorvane::speakers
