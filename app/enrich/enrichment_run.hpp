#pragma once
// The enrichment run of the command-line and cloud engines, and which engine really serves a
// run (the engine-run service the triggers call).
//
// Contract:
// - engine_fallback: a tool that no longer answers, or cloud settings without a key (or a custom
//   provider without a URL), fall back to the local model with a log line and the
//   "enrich:engine-fallback" event.
// - run_enrichment: the transcript (speaker names, start times) with the prompt extras goes to
//   the engine; codex and gemini get one more attempt after an unreadable reply, claude none.
//   The summary, the chapters (unless downloaded chapters are kept) and the tasks are written in
//   that order, each on its own; the summary is folded into the search index.
// - Blocking: a run holds its thread until the engine answered (minutes at most).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/store.hpp"
#include "enrich/cli_detection.hpp"
#include "enrich/cli_enrichment.hpp"
#include "enrich/cloud_engine.hpp"
#include "enrich/enrichment_triggers.hpp"
#include "enrich/replies.hpp"
#include "shell/shell.hpp"

namespace quorvane::enrich {

struct EngineRunOptions {
  CloudOptions cloud;
  std::chrono::milliseconds cli_limit = kCliRunLimit;
  std::chrono::milliseconds version_limit = kCliVersionLimit;
  // The tools' private working folder; made 0700 before every run.
  std::function<Result<std::filesystem::path>()> scratch_dir;
};

// "cli-scratch" in the application's data folder.
Result<std::filesystem::path> default_scratch_dir();

// One line per timed segment with text ("[start] name: text" or "[start] text"); the plain text
// when there is no segment.
std::string engine_input(const std::string& plain_text, const std::vector<Seg>& segments,
                         const nlohmann::json& speaker_names);

// Output language, recording date and speakers, as far as known; none when nothing applies.
std::optional<std::string> prompt_extras(const std::optional<std::string>& lang, const std::optional<std::string>& created_at,
                                         const std::vector<Seg>& segments, const nlohmann::json& speaker_names);

// The annotation's model label of the engine that served the run.
std::string engine_label(const ResolvedEngineConfig& engine);

Result<ResolvedEngineConfig> engine_fallback(shell::Shell& app, core::Store& store, const EngineRunOptions& options);

Result<EnrichOutcome> run_enrichment(shell::Shell& app, core::Store& store, const std::string& media_id,
                                     const ResolvedEngineConfig& engine, EnrichScope scope, bool chapters_requested,
                                     const EngineRunOptions& options);

// The service the triggers reach through the app's state; the options are read at every call.
EngineRunService engine_run_service(shell::Shell& app, std::shared_ptr<core::Store> store,
                                    std::shared_ptr<const EngineRunOptions> options);

}  // namespace quorvane::enrich
