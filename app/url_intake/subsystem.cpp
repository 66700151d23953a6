#include "url_intake/subsystem.hpp"

#include <memory>

#include "core/app_state.hpp"
#include "core/url_intake_jobs.hpp"
#include "enrich/enrichment_triggers.hpp"
#include "mcp/tool_services.hpp"
#include "transcribe/transcription_runs.hpp"
#include "url_intake/intake_commands.hpp"
#include "url_intake/intake_registry.hpp"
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

// The agent tools of the same names run the same bodies as the commands.
void register_agent_tools(shell::Shell& app, TaskRuntime& runtime, std::shared_ptr<const IntakeSetup> setup) {
  auto state = app.state().get<core::AppState>();
  if (!state || !state->store) return;
  auto store = state->store;
  app.state().manage(std::make_shared<mcp::UrlIntakeTools>(mcp::UrlIntakeTools{
      .import_from_url =
          [&app, &runtime, store, setup](const std::string& url, const std::string& mode) -> Result<mcp::Record> {
        auto item = do_import_from_url(IntakeContext{app, *store, *setup, runtime}, url, mode);
        if (!item) return fail(item.error());
        return core::media_item_json(*item);
      },
      .list_url_imports = [store]() -> Result<mcp::Record> {
        auto jobs = core::list_active_url_intake_jobs(*store);
        if (!jobs) return fail(jobs.error().text());
        mcp::Record out = mcp::Record::array();
        for (const auto& job : *jobs) out.push_back(core::url_intake_job_json(job));
        return out;
      },
      .cancel_url_import = [store](const std::string& job_id) { return cancel_url_import(*store, job_id); }}));
}

}  // namespace

startup::SubsystemRecord subsystem(TaskRuntime& runtime) {
  return {
      .name = "url-intake",
      .register_commands = register_url_intake_commands,
      .register_state =
          [&runtime](startup::StartContext& context) {
            auto setup = std::make_shared<IntakeSetup>();
            context.app.state().manage(setup);
            register_hand_offs(context.app);
            register_agent_tools(context.app, runtime, setup);
          },
      // A quit ends every running downloader with its whole group at once; the jobs end as
      // cancelled and remove their folders.
      .stop = [] { intake_job_registry().cancel_all(); },
  };
}

}  // namespace quorvane::url_intake
