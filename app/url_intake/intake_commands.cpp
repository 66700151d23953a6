#include "url_intake/intake_commands.hpp"

#include <memory>
#include <utility>

#include "commands/common_args.hpp"
#include "commands/replies.hpp"
#include "core/app_state.hpp"
#include "core/library_listing.hpp"
#include "core/url_intake_jobs.hpp"
#include "library/media_import.hpp"
#include "runtime/log.hpp"
#include "shell/library_events.hpp"
#include "url_intake/intake_hosts.hpp"
#include "url_intake/intake_registry.hpp"
#include "url_intake/managed_ytdlp.hpp"
#include "url_intake/ytdlp_runner.hpp"

namespace quorvane::url_intake {

namespace fs = std::filesystem;
using logging::Area;

namespace {

// Runs `work` on the blocking pool and waits; a task that panicked is a failure with its text.
template <class T>
Result<T> on_blocking_pool(TaskRuntime& runtime, std::function<Result<T>()> work) {
  auto done = runtime.spawn_blocking(std::move(work)).get();
  if (!done) return fail(done.error());
  return std::move(*done);
}

// One job from its turn in the queue to its end: the row, the registry entry and the permit.
// `work` runs with the permit held and the row "running"; `before_start` may refuse first.
template <class Work>
Result<core::MediaItem> run_queued_job(const IntakeContext& context, const std::string& job_id,
                                       const std::function<Status()>& before_start, Work&& work) {
  auto& registry = intake_job_registry();
  const auto token = registry.register_job(job_id);
  Result<core::MediaItem> outcome = fail(std::string(kCancelSentinel));
  if (auto permit = intake_queue().acquire(token)) {
    if (!registry.cancelled(job_id)) {
      if (auto allowed = before_start(); !allowed) {
        outcome = fail(allowed.error());
      } else {
        ensure_managed_ytdlp(context.setup, context.runtime);
        (void)core::set_url_intake_job_state(context.store, job_id, "running");
        outcome = work();
      }
    }
  }  // the permit goes before the row is finished, so the next job starts at once
  finish_url_intake_job(context.store, job_id, outcome);
  registry.unregister_job(job_id);
  return intake_error_text(std::move(outcome));
}

Result<core::MediaItem> upgrade_work(const IntakeContext& context, const std::string& media_id,
                                     const std::string& job_id) {
  auto item = core::get_media_item(context.store, media_id);
  if (!item) return fail(item.error().text());
  if (!*item) return fail("that clip is no longer in the library.");
  if ((*item)->source != "url-light") return fail("only a link-only (Light) URL import can be upgraded to a full download.");
  if (!(*item)->shared_from_url) return fail("this clip has no source link to download from.");
  const std::string link = *(*item)->shared_from_url;
  if (auto valid = validate_intake_url(link, context.setup); !valid) return fail(valid.error());
  return with_downloaded_video(context, link, job_id, [&](const fs::path& file) -> Result<core::MediaItem> {
    auto completed = library::complete_url_light_item(context.store, media_id, file);
    if (!completed) return fail(completed.error().text());
    return std::move(*completed);
  });
}

}  // namespace

FifoPermit& intake_queue() {
  static FifoPermit queue;
  return queue;
}

Result<core::MediaItem> do_import_from_url(const IntakeContext& context, std::string_view url, std::string_view mode_name) {
  auto mode = parse_mode(mode_name);
  if (!mode) return fail(std::string(kBadMode));
  auto job = core::create_url_intake_job(context.store, url, mode_name);
  if (!job) return fail(job.error().text());
  const std::string link(url);
  return run_queued_job(
      context, job->id, [&] { return validate_intake_url(link, context.setup); },
      [&]() -> Result<core::MediaItem> {
        auto outcome = on_blocking_pool<IntakeOutcome>(
            context.runtime, [&] { return run_url_intake_job(context, link, *mode, job->id); });
        if (!outcome) return fail(outcome.error());
        if (auto* whisper = std::get_if<NeedsWhisper>(&*outcome)) {
          auto state = context.app.state().get<core::AppState>();
          context.runtime.spawn_blocking([&app = context.app, &runtime = context.runtime, state,
                                          setup = context.setup, id = whisper->item.id, audio = whisper->audio,
                                          folder = whisper->folder] {
            if (!state || !state->store) return remove_intake_temp_dir(folder);
            light_whisper_transcription(IntakeContext{app, *state->store, setup, runtime}, id, audio, folder);
          });
        }
        return outcome_item(*outcome);
      });
}

Result<core::MediaItem> upgrade_url_to_full(const IntakeContext& context, const std::string& media_id) {
  auto item = core::get_media_item(context.store, media_id);
  if (!item) return fail(item.error().text());
  const std::string link = *item && (*item)->shared_from_url ? *(*item)->shared_from_url : media_id;
  auto job = core::create_url_intake_job(context.store, link, "full");
  if (!job) return fail(job.error().text());
  auto upgraded = run_queued_job(
      context, job->id, [] { return Status{}; },
      [&] {
        return on_blocking_pool<core::MediaItem>(context.runtime,
                                                 [&] { return upgrade_work(context, media_id, job->id); });
      });
  if (upgraded) shell::emit_library_changed(context.app, "url-upgrade");
  return upgraded;
}

Result<nlohmann::ordered_json> probe_url(const IntakeContext& context, std::string_view url) {
  ensure_managed_ytdlp(context.setup, context.runtime);
  const std::string link(url);
  auto info = on_blocking_pool<ProbeInfo>(context.runtime, [&] { return ytdlp_probe(context.setup, link); });
  // Only a quit stops a probe of its own.
  if (!info && info.error() == kCancelSentinel) return fail("Import cancelled.");
  if (!info) return fail(info.error());
  return probe_reply_json(*info);
}

Status cancel_url_import(core::Store& store, const std::string& job_id) {
  if (!intake_job_registry().cancel(job_id)) return {};
  if (auto marked = core::set_url_intake_job_state(store, job_id, "cancelled"); !marked) {
    return fail(marked.error().text());
  }
  return {};
}

void light_whisper_transcription(const IntakeContext& context, const std::string& media_id, const fs::path& audio,
                                 const fs::path& folder) {
  struct RemoveFolder {
    const fs::path& folder;
    ~RemoveFolder() { remove_intake_temp_dir(folder); }
  } cleanup{folder};
  auto service = context.app.state().get<LightTranscription>();
  if (!service || !service->transcribe || !service->save) {
    logging::log(Area::UrlIntake, "light+whisper transcription failed for {}: {}", media_id,
                 "transcription is not available");
    return;
  }
  auto result = service->transcribe(media_id, audio);
  if (!result) {
    logging::log(Area::UrlIntake, "light+whisper transcription failed for {}: {}", media_id, result.error());
    return;
  }
  if (auto saved = service->save(media_id, *result); !saved) {
    logging::log(Area::UrlIntake, "light+whisper transcript save failed for {}: {}", media_id, saved.error());
  } else {
    emit_transcribe_done(context.app, media_id, saved->segments, transcribe::empty_reason_text(saved->empty_reason));
  }
  if (auto steps = context.app.state().get<EnrichmentSteps>(); steps && steps->schedule_auto_enrichment) {
    steps->schedule_auto_enrichment(media_id, true);
  }
}

namespace {

using commands::CommandContext;
using commands::Reply;

struct ImportArgs {
  std::string url;
  std::string mode;
};
const auto& record_reader(std::type_identity<ImportArgs>) {
  static const auto reader =
      RecordReader<ImportArgs>("ImportArgs").field("url", &ImportArgs::url).field("mode", &ImportArgs::mode);
  return reader;
}

struct ProbeArgs {
  std::string url;
};
const auto& record_reader(std::type_identity<ProbeArgs>) {
  static const auto reader = RecordReader<ProbeArgs>("ProbeArgs").field("url", &ProbeArgs::url);
  return reader;
}

struct JobIdArgs {
  std::string jobId;
};
const auto& record_reader(std::type_identity<JobIdArgs>) {
  static const auto reader = RecordReader<JobIdArgs>("JobIdArgs").field("jobId", &JobIdArgs::jobId);
  return reader;
}

std::shared_ptr<const IntakeSetup> setup_of(CommandContext& ctx) {
  if (auto managed = ctx.app().state().get<IntakeSetup>()) return managed;
  static const auto fallback = std::make_shared<const IntakeSetup>();
  return fallback;
}

Reply item_reply(const Result<core::MediaItem>& item) {
  if (!item) return fail(item.error());
  return core::media_item_json(*item);
}

Reply import_from_url(CommandContext& ctx, core::Store& store, const ImportArgs& args) {
  auto setup = setup_of(ctx);
  return item_reply(do_import_from_url(IntakeContext{ctx.app(), store, *setup, ctx.runtime()}, args.url, args.mode));
}

Reply upgrade_command(CommandContext& ctx, core::Store& store, const commands::MediaIdArgs& args) {
  auto setup = setup_of(ctx);
  return item_reply(upgrade_url_to_full(IntakeContext{ctx.app(), store, *setup, ctx.runtime()}, args.mediaId));
}

Reply probe_command(CommandContext& ctx, core::Store& store, const ProbeArgs& args) {
  auto setup = setup_of(ctx);
  return probe_url(IntakeContext{ctx.app(), store, *setup, ctx.runtime()}, args.url);
}

Reply cancel_command(CommandContext&, core::Store& store, const JobIdArgs& args) {
  return commands::null_or_text(cancel_url_import(store, args.jobId));
}

Reply list_command(CommandContext&, core::Store& store) {
  return commands::reply_or_text(core::list_active_url_intake_jobs(store), [](const auto& jobs) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& job : jobs) out.push_back(core::url_intake_job_json(job));
    return out;
  });
}

}  // namespace

void register_url_intake_commands(commands::Dispatcher& dispatcher) {
  using commands::on_store;
  dispatcher.add_blocking("import_from_url", on_store(import_from_url));
  dispatcher.add_blocking("upgrade_url_to_full", on_store(upgrade_command));
  dispatcher.add_blocking("probe_url", on_store(probe_command));
  dispatcher.add("cancel_url_import", on_store(cancel_command));
  dispatcher.add("list_url_imports", on_store(list_command));
}

}  // namespace quorvane::url_intake
