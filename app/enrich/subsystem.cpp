#include "enrich/subsystem.hpp"

#include <memory>

#include "core/app_state.hpp"
#include "enrich/engine_settings.hpp"
#include "enrich/enrichment_commands.hpp"
#include "enrich/enrichment_run.hpp"
#include "enrich/enrichment_triggers.hpp"
#include "enrich/model_commands.hpp"
#include "enrich/model_downloads.hpp"
#include "enrich/settings_commands.hpp"
#include "runtime/xdg_dirs.hpp"
#include "speakers/speaker_services.hpp"
#include "transcribe/transcription_runs.hpp"

namespace quorvane::enrich {

startup::SubsystemRecord subsystem(Clock& clock, TaskRuntime& runtime) {
  // Filled by register_state; stop runs only after a start-up that got that far.
  auto generator = std::make_shared<std::shared_ptr<LocalGenerator>>();
  auto downloads = std::make_shared<std::shared_ptr<AiModelDownloads>>();
  return {
      .name = "enrichment",
      .register_commands =
          [](commands::Dispatcher& dispatcher) {
            register_settings_commands(dispatcher);
            register_enrichment_commands(dispatcher);
            register_model_commands(dispatcher);
          },
      .register_state =
          [&clock, &runtime, generator, downloads](startup::StartContext& context) {
            auto state = context.app.state().get<core::AppState>();
            if (!state) return;
            auto models = std::make_shared<LocalModels>(state->store, xdg::models_dir);
            context.app.state().manage(models);
            *generator = std::make_shared<LocalGenerator>(
                clock, [models](const std::filesystem::path& path) { return models->files_present(path); });
            context.app.state().manage(*generator);
            *downloads = std::make_shared<AiModelDownloads>(models, *generator,
                                                            gguf_check_in_child(default_gguf_check_program()));
            context.app.state().manage(*downloads);
            auto triggers = std::make_shared<EnrichmentTriggers>(context.app, state->store, models, *generator, runtime);
            context.app.state().manage(triggers);
            auto engine_options = std::make_shared<EngineRunOptions>();
            context.app.state().manage(engine_options);
            context.app.state().manage(
                std::make_shared<EngineRunService>(engine_run_service(context.app, state->store, engine_options)));
            // Transcription reads the speech-to-text settings with their key from the keyring.
            context.app.state().manage(std::make_shared<transcribe::SttSettingsSource>(transcribe::SttSettingsSource{
                .load = [store = state->store]() { return load_stt_config(*store); }}));
            // A finished diarization (automatic ones only) leads on to the other engines' enrichment.
            context.app.state().manage(std::make_shared<speakers::EnrichmentAfterSpeakers>(speakers::EnrichmentAfterSpeakers{
                .schedule_auto_enrichment =
                    [triggers](const std::string& media_id, bool automatic) {
                      triggers->schedule_auto_enrichment(media_id, automatic);
                    },
            }));
            context.app.state().manage(std::make_shared<transcribe::EnrichmentHandOff>(transcribe::EnrichmentHandOff{
                .enrich_after_transcription =
                    [triggers](const std::string& media_id, const std::string& text) {
                      return triggers->enrich_after_transcription(media_id, text);
                    },
                .generate_auto_title =
                    [triggers](const std::string& media_id, const std::string& text) {
                      triggers->generate_auto_title(media_id, text);
                    },
            }));
          },
      .stop =
          [generator, downloads] {
            if (*downloads) (*downloads)->shut_down();
            if (*generator) (*generator)->shut_down();
          },
  };
}

}  // namespace quorvane::enrich
