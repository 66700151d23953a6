#include "enrich/enrichment_run.hpp"

#include <sys/stat.h>

#include <set>
#include <expected>
#include <system_error>

#include <fmt/format.h>

#include "core/library_listing.hpp"
#include "core/search.hpp"
#include "core/transcripts.hpp"
#include "core/unicode_case.hpp"
#include "enrich/engine_settings.hpp"
#include "enrich/local_enrichment.hpp"
#include "runtime/log.hpp"
#include "runtime/xdg_dirs.hpp"

namespace quorvane::enrich {
namespace {

using logging::Area;

bool blank(std::string_view text) { return core::trim_unicode_white_space(text).empty(); }

std::optional<CliEngine> cli_engine_of(std::string_view engine) {
  if (engine == "claude") return CliEngine::Claude;
  if (engine == "codex") return CliEngine::Codex;
  if (engine == "gemini") return CliEngine::Gemini;
  return std::nullopt;
}

// The scratch folder, made private; the text of a start failure otherwise.
Result<std::filesystem::path> prepared_scratch(const EngineRunOptions& options) {
  auto dir = options.scratch_dir ? options.scratch_dir() : default_scratch_dir();
  if (!dir) return fail(dir.error());
  std::error_code error;
  std::filesystem::create_directories(*dir, error);
  if (!error) std::filesystem::permissions(*dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, error);
  if (error) return fail(error.message());
  return dir;
}

// A tool's run, with codex and gemini asked once more after an unreadable reply.
std::expected<CliReply, EngineFailure> run_cli(CliEngine tool, const core::EngineConfig& config, const std::string& input,
                                               const std::optional<std::string>& extras, const EngineRunOptions& options) {
  if (tool == CliEngine::Claude && config.claudeAuthMode == "apiKey" && blank(config.anthropicApiKey)) {
    return std::unexpected(EngineFailure::not_signed_in(tool));
  }
  const CliEngineStatus status = resolve_cli_engine(tool, config.cliPaths, options.version_limit);
  if (!status.installed || !status.path) return std::unexpected(EngineFailure::not_installed(tool));
  auto scratch = prepared_scratch(options);
  if (!scratch) return std::unexpected(EngineFailure::start_failed(scratch.error()));

  CliRun run{tool, config, *status.path, input, std::nullopt, extras, *scratch, options.cli_limit};
  auto reply = run_cli_enrichment(run);
  if (!reply && reply.error().kind == EngineFailure::Kind::BadOutput && tool != CliEngine::Claude) {
    run.retry_note = retry_note(reply.error().message);
    reply = run_cli_enrichment(run);
  }
  return reply;
}

Result<CliReply> run_engine(const ResolvedEngineConfig& engine, const std::string& input,
                            const std::optional<std::string>& extras, const EngineRunOptions& options) {
  if (engine.effective_engine == "cloud") {
    try {
      auto text = cloud_enrich(engine.config, input, extras, options.cloud);
      if (!text) return fail(providers::format_provider_error(text.error()));
      auto reply = parse_enrichment_reply(*text);
      if (!reply) return fail(fmt::format("the cloud model returned output that did not match the schema: {}", reply.error()));
      return CliReply{std::move(*reply), std::nullopt};
    } catch (const std::exception&) {
      return fail("the cloud request ended before it returned");
    }
  }
  const auto tool = cli_engine_of(engine.effective_engine);
  if (!tool) return fail("could not start the CLI: internal: the local engine was routed to the CLI enrichment path");
  auto reply = run_cli(*tool, engine.config, input, extras, options);
  if (!reply) return fail(failure_text(reply.error()));
  return std::move(*reply);
}

}  // namespace

Result<std::filesystem::path> default_scratch_dir() {
  auto data = xdg::app_data_dir();
  if (!data) return fail(data.error());
  return *data / "cli-scratch";
}

std::string engine_input(const std::string& plain_text, const std::vector<Seg>& segments,
                         const nlohmann::json& speaker_names) {
  if (segments.empty()) return plain_text;
  std::string input;
  for (const auto& segment : segments) {
    const std::string_view text = core::trim_unicode_white_space(segment.text);
    if (text.empty()) continue;
    if (!input.empty()) input += '\n';
    if (segment.speaker) {
      input += fmt::format("[{}] {}: {}", segment.startMs, speaker_display_name(speaker_names, *segment.speaker), text);
    } else {
      input += fmt::format("[{}] {}", segment.startMs, text);
    }
  }
  return input;
}

std::optional<std::string> prompt_extras(const std::optional<std::string>& lang, const std::optional<std::string>& created_at,
                                         const std::vector<Seg>& segments, const nlohmann::json& speaker_names) {
  std::string extras;
  if (auto name = language_name(lang)) {
    extras += fmt::format(
        "\n\nOutput language: {0}. Write the title, summary, EVERY chapter title and EVERY task in {0} and in no other "
        "language. Do not translate and do not switch languages between fields.",
        *name);
  }
  if (created_at) {
    const std::string date = created_at->substr(0, created_at->find(' '));
    if (is_calendar_date(date)) {
      extras += fmt::format(
          "\n\nThis recording was made on {}. Resolve a task's due date to a YYYY-MM-DD calendar date relative to it.",
          date);
    }
  }
  std::set<std::int64_t> speakers;
  for (const auto& segment : segments) {
    if (segment.speaker) speakers.insert(*segment.speaker);
  }
  if (!speakers.empty()) {
    std::string names;
    for (const auto speaker : speakers) names += (names.empty() ? "" : ", ") + speaker_display_name(speaker_names, speaker);
    extras += fmt::format(
        "\n\nSpeakers in this recording: {}. Use only these names, or \"Both\" for the whole call, for a task's assigner "
        "and assignee.",
        names);
  }
  if (extras.empty()) return std::nullopt;
  return extras;
}

std::string engine_label(const ResolvedEngineConfig& engine) {
  if (engine.effective_engine == "cloud") {
    if (engine.config.cloudProvider == "openAi") return "cloud-openai";
    if (engine.config.cloudProvider == "custom") return "cloud-custom";
    return "cloud-anthropic";
  }
  return engine.effective_engine + "-cli";
}

Result<ResolvedEngineConfig> engine_fallback(shell::Shell& app, core::Store& store, const EngineRunOptions& options) {
  auto config = load_engine_config(store);
  if (!config) return fail(config.error());
  ResolvedEngineConfig resolved{*config, config->engine, config->engine};
  if (auto tool = cli_engine_of(config->engine)) {
    if (!resolve_cli_engine(*tool, config->cliPaths, options.version_limit).installed) resolved.effective_engine = "local";
  } else if (config->engine == "cloud") {
    const bool ready = !blank(config->cloudApiKey) && (config->cloudProvider != "custom" || !blank(config->cloudBaseUrl));
    if (!ready) resolved.effective_engine = "local";
  } else {
    resolved.effective_engine = "local";
  }
  if (resolved.effective_engine != resolved.configured_engine) {
    logging::log(Area::Enrich, "`{}` is no longer installed \u2014 falling back to the local model", resolved.configured_engine);
    (void)app.emit_all("enrich:engine-fallback", {{"configured", resolved.configured_engine}});
  }
  return resolved;
}

Result<EnrichOutcome> run_enrichment(shell::Shell& app, core::Store& store, const std::string& media_id,
                                     const ResolvedEngineConfig& engine, EnrichScope scope, bool chapters_requested,
                                     const EngineRunOptions& options) {
  auto transcript = core::transcript_for_media(store, media_id);
  if (!transcript) return fail(transcript.error().text());
  const std::vector<Seg> segments = *transcript ? read_enrichment_segments((*transcript)->segments_json) : std::vector<Seg>{};
  const std::optional<std::string> names_json = *transcript ? (*transcript)->speaker_names_json : std::nullopt;
  const nlohmann::json speaker_names = stored_speaker_names(names_json);
  const auto allowed = allowed_participants(names_json, segments);
  const std::string input = *transcript ? engine_input((*transcript)->text, segments, speaker_names) : std::string();

  auto item = core::get_media_item(store, media_id);
  if (!item) return fail(item.error().text());
  const std::optional<std::int64_t> duration_ms = *item ? (*item)->duration_ms : std::nullopt;
  const std::optional<std::string> created_at = *item ? std::optional((*item)->created_at) : std::nullopt;
  if (blank(input)) return fail("This clip has no transcript");
  const auto extras = prompt_extras(*transcript ? (*transcript)->lang : std::nullopt, created_at, segments, speaker_names);

  auto reply = run_engine(engine, input, extras, options);
  if (!reply) return fail(reply.error());
  const Enrichment& enrichment = reply->enrichment;
  const std::string label = engine_label(engine);

  EnrichOutcome outcome{enrichment.title, 0, 0};
  if (scope != EnrichScope::Tasks) {
    const std::string summary = cap_reply_text(enrichment.summary, kSummaryCharLimit);
    const auto chapters = build_chapter_items(enrichment.chapters, duration_ms);
    outcome.chapters = chapters.size();
    if (auto written = replace_annotation(app, store, media_id, "summary", summary_content(summary), label); !written) {
      return fail(written.error());
    }
    if (chapters_requested || newest_chapters_model(store, media_id) != "yt-dlp") {
      if (auto written = replace_annotation(app, store, media_id, "chapters", chapters, label); !written) {
        return fail(written.error());
      }
    }
    if (auto folded = core::reindex_fts_with_extra(store, media_id, summary); !folded) {
      logging::log(Area::Enrich, "FTS summary fold for {} failed: {}", media_id, folded.error().text());
    }
  }
  if (scope != EnrichScope::SummaryAndChapters) {
    const auto tasks = build_task_items(enrichment.tasks, duration_ms, allowed);
    outcome.tasks = tasks.size();
    if (auto written = replace_annotation(app, store, media_id, "tasks", tasks, label); !written) {
      return fail(written.error());
    }
  }
  const std::string cost = reply->cost_usd ? fmt::format(" (${:.4f})", *reply->cost_usd) : std::string();
  logging::log(Area::Enrich, "{}: {} wrote {} chapter(s), {} task(s){}", media_id, engine.effective_engine,
               outcome.chapters, outcome.tasks, cost);
  return outcome;
}

EngineRunService engine_run_service(shell::Shell& app, std::shared_ptr<core::Store> store,
                                    std::shared_ptr<const EngineRunOptions> shared) {
  return {
      .engine_fallback = [&app, store, shared] { return engine_fallback(app, *store, *shared); },
      .run_enrichment =
          [&app, store, shared](const std::string& media_id, const ResolvedEngineConfig& engine, EnrichScope scope,
                                bool chapters_requested) {
            return run_enrichment(app, *store, media_id, engine, scope, chapters_requested, *shared);
          },
  };
}

}  // namespace quorvane::enrich
