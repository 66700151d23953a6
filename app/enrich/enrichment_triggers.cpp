/*
 * Decides when a recording gets its summary, chapters and tasks, picks the engine and reports the
 * progress as events. A request passes the guards of generate_enrichment on the caller's thread,
 * then enrichment_task does the slow work on a blocking worker, with the local model or through
 * the registered EngineRunService. Automatic runs start in enrich_after_transcription for the
 * local engine and in schedule_auto_enrichment for the others; both ask annotation_kinds_present
 * what is still missing. The workers hold shared_from_this, so the object must already be owned by
 * a shared_ptr when a run is started.
 */
#include "enrich/enrichment_triggers.hpp"

#include <fmt/format.h>

#include "core/annotations.hpp"
#include "core/library_listing.hpp"
#include "core/transcripts.hpp"
#include "core/unicode_case.hpp"
#include "enrich/auto_titles.hpp"
#include "enrich/engine_settings.hpp"
#include "runtime/log.hpp"

namespace quorvane::enrich {
namespace {

// The bound is exclusive: 120,000 ms passes, 119,999 ms is refused.
constexpr std::int64_t kMinimumDurationMs = 120'000;

// Chapters have no events of their own; they travel with the "summary" kind, whose done event
// carries the chapter count.
std::vector<std::string> event_kinds(EnrichScope scope) {
  switch (scope) {
    case EnrichScope::All: return {"summary", "tasks"};
    case EnrichScope::SummaryAndChapters: return {"summary"};
    case EnrichScope::Tasks: break;
  }
  return {"tasks"};
}

bool blank(std::string_view text) { return core::trim_unicode_white_space(text).empty(); }

// The settings without keys (nothing here needs them); unreadable: local, automatic runs off.
core::EngineConfig plain_settings(core::Store& store) {
  auto config = core::load_engine_settings(store);
  return config ? std::move(*config) : core::EngineConfig{};
}

// So a store that can't be read leads to no automatic run, rather than to one that replaces
// existing results.
bool has_annotation(core::Store& store, const std::string& media_id, const char* kind) {
  auto rows = core::list_media_annotations(store, media_id, std::string(kind));
  return !rows || !rows->empty();  // a failed read counts as present
}

}  // namespace

// A summary without tasks gives 2, tasks without a summary give 1. Missing chapters don't show in
// the number. Since "off" shares the value 3 with "both exist", callers need a single test for
// nothing to do.
int annotation_kinds_present(core::Store& store, const std::string& media_id, bool auto_summarize) {
  if (!auto_summarize) return 3;
  return 2 * (has_annotation(store, media_id, "summary") ? 1 : 0) + (has_annotation(store, media_id, "tasks") ? 1 : 0);
}

void EnrichmentTriggers::emit(const std::string& name, const nlohmann::json& payload) { (void)app_.emit_all(name, payload); }

// The returned status covers the guards only; a failure of the started task arrives later as an
// error event.
Status EnrichmentTriggers::generate_enrichment(const std::string& media_id, const std::optional<std::string>& only) {
  auto transcript = core::transcript_for_media(*store_, media_id);
  if (!transcript) return fail(transcript.error().text());
  if (!*transcript || blank((*transcript)->text)) return fail("This clip has no transcript");

  auto settings = core::load_engine_settings(*store_);
  // Unreadable settings take the guards of the local engine, the stricter ones.
  if (!settings || settings->engine == "local") {
    auto item = core::get_media_item(*store_, media_id);
    if (!item) return fail(item.error().text());
    // An unknown item or an unknown duration passes; only a known short one is refused.
    if (*item && (*item)->duration_ms && *(*item)->duration_ms < kMinimumDurationMs) {
      return fail("This recording is under 2 minutes. AI TL;DR, chapters, and tasks need at least 2 minutes.");
    }
    if (!models_->local_model_ready()) return fail("The AI model isn't downloaded yet");
  }

  EnrichScope scope = EnrichScope::All;
  bool chapters_requested = false;
  if (only) {
    if (*only == "summary") {
      scope = EnrichScope::SummaryAndChapters;
    } else if (*only == "chapters") {
      // Chapters come out of the same model call as the summary, so this request rewrites the
      // summary too. The flag only adds that downloaded chapters may be replaced.
      scope = EnrichScope::SummaryAndChapters;
      chapters_requested = true;
    } else if (*only == "tasks") {
      scope = EnrichScope::Tasks;
    } else {
      return fail(fmt::format("unknown enrichment field: {}", *only));
    }
  }
  // Everything is captured by value because the caller's references may be gone when the worker
  // runs; self keeps the triggers alive until it ends.
  runtime_.spawn_blocking([self = shared_from_this(), media_id, scope, chapters_requested] {
    self->enrichment_task(media_id, scope, chapters_requested);
  });
  return {};
}

// Without the service the stored setting counts as both configured and effective, so a non-local
// choice then fails in run_other_engine with a clear message.
Result<ResolvedEngineConfig> EnrichmentTriggers::resolve_engine() {
  if (auto engines = app_.state().get<EngineRunService>(); engines && engines->engine_fallback) {
    return engines->engine_fallback();
  }
  auto config = core::load_engine_settings(*store_);
  if (!config) return fail(config.error().text());
  return ResolvedEngineConfig{*config, config->engine, config->engine};
}

Result<EnrichOutcome> EnrichmentTriggers::run_other_engine(const std::string& media_id,
                                                           const ResolvedEngineConfig& engine, EnrichScope scope,
                                                           bool chapters_requested) {
  auto engines = app_.state().get<EngineRunService>();
  if (!engines || !engines->run_enrichment) {
    return fail(fmt::format("the `{}` engine is not available in this build", engine.effective_engine));
  }
  return engines->run_enrichment(media_id, engine, scope, chapters_requested);
}

// The started events go out first; a returned failure or a caught exception then ends in an error
// event for each started kind, a success in a done event for each.
void EnrichmentTriggers::enrichment_task(const std::string& media_id, EnrichScope scope, bool chapters_requested) {
  const auto kinds = event_kinds(scope);
  for (const auto& kind : kinds) emit(fmt::format("enrich:{}-started", kind), {{"mediaId", media_id}});

  // The count of each kind's done event: chapters for the summary, tasks for the tasks.
  struct Counts {
    std::size_t chapters = 0;
    std::size_t tasks = 0;
  };
  Result<Counts> outcome = fail("");
  try {
    // The lambda lets every step leave early with its error while the reporting stays in one place
    // below.
    outcome = [&]() -> Result<Counts> {
      auto engine = resolve_engine();
      if (!engine) return fail(engine.error());
      if (engine->effective_engine != "local") {
        auto run = run_other_engine(media_id, *engine, scope, scope == EnrichScope::All ? false : chapters_requested);
        if (!run) return fail(run.error());
        return Counts{run->chapters, run->tasks};
      }
      // Configured and effective engine differ after a fallback. The guard in generate_enrichment
      // skipped the model check then, because the setting wasn't "local", so it is made here.
      if (engine->configured_engine != "local" && !models_->local_model_ready()) {
        return fail("The selected CLI is no longer installed, and the local AI model isn't downloaded");
      }
      const LocalEngine local = local_engine();
      Counts counts;
      // The summary is stored before the tasks are generated, so a failure in the tasks leaves the
      // new summary in place.
      if (scope != EnrichScope::Tasks) {
        auto chapters = local_summary_and_chapters(local, media_id, scope == EnrichScope::All ? false : chapters_requested);
        if (!chapters) return fail(chapters.error());
        counts.chapters = *chapters;
      }
      if (scope != EnrichScope::SummaryAndChapters) {
        auto tasks = local_tasks(local, media_id);
        if (!tasks) return fail(tasks.error());
        counts.tasks = *tasks;
      }
      return counts;
    }();
  } catch (const std::exception& error) {
    outcome = fail(fmt::format("enrichment task panicked: {}", error.what()));
  }

  if (!outcome) {
    logging::log(logging::Area::Enrich, "{} failed: {}", media_id, outcome.error());
    for (const auto& kind : kinds) {
      emit(fmt::format("enrich:{}-error", kind), {{"mediaId", media_id}, {"error", outcome.error()}});
    }
    return;
  }
  for (const auto& kind : kinds) {
    const std::size_t count = kind == "summary" ? outcome->chapters : outcome->tasks;
    emit(fmt::format("enrich:{}-done", kind), {{"mediaId", media_id}, {"count", count}});
  }
}

int EnrichmentTriggers::enrich_after_transcription(const std::string& media_id, const std::string& text) {
  const core::EngineConfig settings = plain_settings(*store_);
  if (settings.engine == "local") {
    // The local engine starts only when both kinds are missing; 1, 2 or 3 starts nothing.
    if (annotation_kinds_present(*store_, media_id, settings.autoSummarize) == 0) {
      (void)generate_enrichment(media_id, std::nullopt);  // its guards silently prevent the run
    }
    return 0;
  }
  if (blank(text)) return 2;
  if (annotation_kinds_present(*store_, media_id, settings.autoSummarize) == 3) return 2;
  return 1;
}

void EnrichmentTriggers::schedule_auto_enrichment(const std::string& media_id, bool automatic) {
  auto settings = core::load_engine_settings(*store_);
  // The local engine had its turn in enrich_after_transcription.
  if (!settings || !automatic || settings->engine == "local") return;
  auto transcript = core::transcript_for_media(*store_, media_id);
  // A failed read becomes an empty text, which ends the attempt on the next line.
  const std::string text = transcript && *transcript ? (*transcript)->text : std::string();
  if (blank(text) || annotation_kinds_present(*store_, media_id, settings->autoSummarize) == 3) return;
  runtime_.spawn_blocking([self = shared_from_this(), media_id, text, auto_summarize = settings->autoSummarize] {
    try {
      self->auto_enrich_task(media_id, text, auto_summarize);
    } catch (const std::exception&) {
      // An automatic run reports nothing of its own failure.
    }
  });
}

void EnrichmentTriggers::auto_enrich_task(const std::string& media_id, const std::string& text, bool auto_summarize) {
  // Held until the engine has answered, so further automatic runs wait here on their worker
  // threads. Requested runs don't take this lock.
  std::lock_guard lock(auto_enrich_lock_);
  // Asked again after the wait: the run before this one may have written the missing kinds since
  // scheduling.
  const int present = annotation_kinds_present(*store_, media_id, auto_summarize);
  if (present == 3) return;
  // Only the missing part is run: 1 (tasks exist) asks for summary and chapters, 2 (summary
  // exists) for tasks, 0 for everything.
  const EnrichScope scope = present == 1 ? EnrichScope::SummaryAndChapters
                            : present == 2 ? EnrichScope::Tasks
                                           : EnrichScope::All;
  auto engine = resolve_engine();
  if (!engine) {
    logging::log(logging::Area::Enrich, "{}: could not read the engine setting: {}", media_id, engine.error());
    return;
  }
  // After a fallback to the local model, only the title is made here.
  if (engine->effective_engine == "local") {
    generate_auto_title(media_id, text);
    return;
  }
  const auto kinds = event_kinds(scope);
  for (const auto& kind : kinds) emit(fmt::format("enrich:{}-started", kind), {{"mediaId", media_id}});
  auto run = run_other_engine(media_id, *engine, scope, false);
  if (!run) {
    logging::log(logging::Area::Enrich, "auto-enrichment of {} failed: {}", media_id, run.error());
    for (const auto& kind : kinds) emit(fmt::format("enrich:{}-error", kind), {{"mediaId", media_id}, {"error", run.error()}});
    return;
  }
  if (scope != EnrichScope::Tasks) emit("enrich:summary-done", {{"mediaId", media_id}, {"count", run->chapters}});
  if (scope != EnrichScope::SummaryAndChapters) emit("enrich:tasks-done", {{"mediaId", media_id}, {"count", run->tasks}});
  // Reached only after a successful run, as the title is part of the reply.
  apply_auto_title(app_, *store_, media_id, run->title);
}

void EnrichmentTriggers::generate_auto_title(const std::string& media_id, const std::string& text) {
  // The qualification is needed: the bare name would find this member, which hides the free
  // function.
  enrich::generate_auto_title(local_engine(), media_id, text);
}

}  // namespace quorvane::enrich
