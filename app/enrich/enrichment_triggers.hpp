#pragma once
// When an item's summary, chapters and tasks are written: on request (generate_enrichment) or by
// themselves after a transcription when automatic enrichment is on, with started, done and error
// events per kind ("enrich:{summary|tasks}-{started|done|error}").
//
// With the local engine the enrichment starts as soon as the transcript is saved; with a
// command-line or cloud engine it starts once speakers are attached (schedule_auto_enrichment),
// one automatic run at a time in the process, and the reply's title replaces a placeholder.
// The runs of those engines (engine fallback, the run itself) are the engines' service,
// EngineRunService; until it is registered, they report that the engine is not available.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/settings.hpp"
#include "core/store.hpp"
#include "enrich/local_enrichment.hpp"
#include "runtime/result.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/shell.hpp"

namespace quorvane::enrich {

enum class EnrichScope { All, SummaryAndChapters, Tasks };

struct ResolvedEngineConfig {
  core::EngineConfig config;
  std::string configured_engine;
  std::string effective_engine;
};

struct EnrichOutcome {
  std::string title;
  std::size_t chapters = 0;
  std::size_t tasks = 0;
};

// The command-line and cloud engines, registered as managed state by the work that builds them.
struct EngineRunService {
  // Which engine really serves a run (a missing tool or incomplete cloud settings fall back to
  // local, announced by "enrich:engine-fallback").
  std::function<Result<ResolvedEngineConfig>()> engine_fallback;
  std::function<Result<EnrichOutcome>(const std::string& media_id, const ResolvedEngineConfig& engine,
                                      EnrichScope scope, bool chapters_requested)>
      run_enrichment;
};

// 0..3: 2 x (a summary exists) + (tasks exist); 3 as well when automatic enrichment is off.
int annotation_kinds_present(core::Store& store, const std::string& media_id, bool auto_summarize);

class EnrichmentTriggers : public std::enable_shared_from_this<EnrichmentTriggers> {
 public:
  EnrichmentTriggers(shell::Shell& app, std::shared_ptr<core::Store> store, std::shared_ptr<LocalModels> models,
                     std::shared_ptr<LocalGenerator> generator, TaskRuntime& runtime)
      : app_(app), store_(std::move(store)), models_(std::move(models)), generator_(std::move(generator)),
        runtime_(runtime) {}

  // Checks the guards and starts the enrichment task; returns without waiting for it.
  Status generate_enrichment(const std::string& media_id, const std::optional<std::string>& only);

  // After a transcript was saved: 0 local engine (enrichment started here when due), 1 another
  // engine's automatic enrichment follows (and brings a title), 2 none follows.
  int enrich_after_transcription(const std::string& media_id, const std::string& text);
  // After speakers were attached (automatic runs only): the missing kinds by a command-line or
  // cloud engine.
  void schedule_auto_enrichment(const std::string& media_id, bool automatic);
  // The placeholder title replaced with the local model's.
  void generate_auto_title(const std::string& media_id, const std::string& text);

  LocalEngine local_engine() { return {app_, *store_, *models_, *generator_}; }

 private:
  void enrichment_task(const std::string& media_id, EnrichScope scope, bool chapters_requested);
  void auto_enrich_task(const std::string& media_id, const std::string& text, bool auto_summarize);
  Result<ResolvedEngineConfig> resolve_engine();
  Result<EnrichOutcome> run_other_engine(const std::string& media_id, const ResolvedEngineConfig& engine,
                                         EnrichScope scope, bool chapters_requested);
  void emit(const std::string& name, const nlohmann::json& payload);

  shell::Shell& app_;
  std::shared_ptr<core::Store> store_;
  std::shared_ptr<LocalModels> models_;
  std::shared_ptr<LocalGenerator> generator_;
  TaskRuntime& runtime_;
  std::mutex auto_enrich_lock_;
};

}  // namespace quorvane::enrich
