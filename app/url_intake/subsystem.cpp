#include "url_intake/subsystem.hpp"

#include <memory>

#include "enrich/enrichment_triggers.hpp"
#include "transcribe/transcription_runs.hpp"
#include "url_intake/intake_commands.hpp"
#include "url_intake/intake_setup.hpp"

namespace quorvane::url_intake {

namespace {

void register_hand_offs(shell::Shell& app) {
  if (auto runs = app.state().get<transcribe::TranscriptionRuns>()) {
    app.state().manage(std::make_shared<LightTranscription>(LightTranscription{
        .transcribe =
            [runs](const std::string& media_id, const std::filesystem::path& audio) {
              return runs->transcribe_file(transcribe::LocalTranscriptionRequest{
                  .item_path = audio, .kind = "audio", .media_id = media_id});
            },
        .save = [runs](const std::string& media_id,
                       const transcribe::TranscriptionResult& result) {
          return runs->save_transcription_result(media_id, result);
        }}));
  }
  if (auto triggers = app.state().get<enrich::EnrichmentTriggers>()) {
    app.state().manage(std::make_shared<EnrichmentSteps>(EnrichmentSteps{
        .enrich_after_transcription =
            [triggers](const std::string& media_id, const std::string& text) {
              (void)triggers->enrich_after_transcription(media_id, text);
            },
        .schedule_auto_enrichment = [triggers](const std::string& media_id,
                                               bool automatic) { triggers->schedule_auto_enrichment(media_id, automatic); }}));
  }
}

}  // namespace

startup::SubsystemRecord subsystem() {
  return {
      .name = "url-intake",
      .register_commands = register_url_intake_commands,
      .register_state =
          [](startup::StartContext& context) {
            context.app.state().manage(std::make_shared<IntakeSetup>());
            register_hand_offs(context.app);
          },
  };
}

}  // namespace quorvane::url_intake
