#include "finish/post_stop_import.hpp"

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "finish/audio_mix.hpp"
#include "finish/deferred_watcher.hpp"
#include "finish/devtools_session.hpp"
#include "finish/finished_import.hpp"
#include "finish/working_folder.hpp"
#include "library/library_services.hpp"
#include "library/media_import.hpp"
#include "runtime/log.hpp"
#include "runtime/media_file_checks.hpp"
#include "scenes/scene_service.hpp"
#include "shell/library_events.hpp"

namespace quorvane::finish {

using logging::Area;

namespace {

FinishError failed(std::string message) { return {FinishError::Kind::Failed, std::move(message)}; }

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Each intact segment becomes an item of its own; the first one continues as the recording.
std::optional<core::MediaItem> import_degraded(core::Store& store, const StoppedRecording& recording,
                                               std::string_view source) {
  std::optional<core::MediaItem> first;
  for (const auto& segment : recording.segments) {
    if (has_moov_atom(segment) == MoovCheck::No) {
      logging::log(Area::App, "degrade: skipping moov-less segment {}", segment.string());
      continue;
    }
    if (recording.mic) downmix_mic_audio(segment);
    auto item = library::import_media_file(store, segment, source);
    if (!item) {
      logging::log(Area::App, "degrade: segment import failed for {}: {}", segment.string(), item.error().text());
      continue;
    }
    remove_quietly(segment);
    if (!first) first = std::move(*item);
  }
  return first;
}

// The folder finalisation writes into goes once the last file in it has.
void remove_merged_folder_if_empty(const fs::path& folder) {
  if (folder.filename() != "merged") return;
  std::error_code ignored;
  if (fs::is_empty(folder, ignored) && !ignored) fs::remove(folder, ignored);
}

// A parallel transcription may still be waiting to read the merged file: when nothing was
// compressed that file is the final one, and it goes only once the run is done with it.
void clean_up_after_import(const StoppedRecording& recording, const FinalizeReady& ready, bool keep_final) {
  if (ready.compressed) remove_quietly(ready.merged_path);
  if (!keep_final) remove_quietly(ready.final_path);
  for (const auto& segment : recording.segments) {
    if (segment.lexically_normal() != ready.final_path.lexically_normal()) remove_quietly(segment);
  }
  for (const auto& take : recording.mic_segments) remove_quietly(take.path);
  auto working = captures_pending_dir();
  if (!working) return;
  for (std::string_view kind : {"", "system.", "mic."}) {
    remove_quietly(*working / fmt::format("{}.{}concat.txt", recording.stem, kind));
  }
  remove_quietly(recmeta_path(*working, recording.stem));
  remove_merged_folder_if_empty(*working / "merged");
}

void attach_and_announce(const FinishServices& services, const FinishJob& job, const fs::path& working,
                         const core::MediaItem& item) {
  if (job.has_devtools_session) {
    std::optional<DevtoolsSession> ended;
    {
      auto slot = lock_devtools_session();
      if (slot.session && slot.session->id == job.devtools_session_id) {
        slot.session->imported_media = ImportedMedia{item.id, item.sha256};
        if (slot.session->ended) {
          ended = std::move(slot.session);
          slot.session.reset();
        }
      }
    }
    if (ended) finish_devtools_capture(services.app, *services.store, std::move(*ended));
  }
  import_pending_notes(*services.store, working, job.stem, item.id);
  shell::emit_library_changed(services.app, "capture");
}

void hand_on(const FinishServices& services, const core::MediaItem& item, ParallelSlot& parallel,
             std::optional<fs::path> remove_after_run) {
  if (parallel) {
    auto after = [remove_after_run] {
      if (!remove_after_run) return;
      remove_quietly(*remove_after_run);
      remove_merged_folder_if_empty(remove_after_run->parent_path());
    };
    if (parallel->join) {
      parallel->join(item.id, std::move(after));
    } else {
      after();
    }
  } else if (auto transcription = services.app.state().get<library::TranscriptionService>();
             transcription && transcription->queue_transcription) {
    transcription->queue_transcription(item.id);
  }
  if (auto scenes = services.app.state().get<scenes::SceneDetectionService>(); scenes && scenes->spawn_scene_detection) {
    scenes->spawn_scene_detection(item.id);
  }
}

FinishResult finish(const FinishServices& services, const FinishJob& job, ParallelSlot& parallel) {
  auto working = captures_pending_dir();
  if (!working) return std::unexpected(failed(working.error()));
  const FinalizeContext context{services.app, services.clock, services.stop};
  const FinalizeOutcome outcome = finalize_recording(*working, job.recording, parallel, context, job.stem);

  if (const auto* deferred = std::get_if<FinalizeDeferred>(&outcome)) {
    return std::unexpected(FinishError{FinishError::Kind::Deferred, deferred->segment_path.string()});
  }
  core::MediaItem item;
  bool already_there = false;
  std::optional<fs::path> remove_after_run;
  if (const auto* degrade = std::get_if<FinalizeDegrade>(&outcome)) {
    auto first = import_degraded(*services.store, job.recording, degrade->source);
    if (!first) return std::unexpected(failed("no recorded segments could be imported"));
    item = std::move(*first);
  } else {
    const auto& ready = std::get<FinalizeReady>(outcome);
    library::ImportDetails details;
    details.title = recording_title_from_path(ready.final_path);
    details.thumbnail = ready.thumbnail;
    auto imported = library::import_or_match_media_file(*services.store, ready.final_path, ready.source, details);
    if (ready.thumbnail) remove_quietly(*ready.thumbnail);
    if (!imported) return std::unexpected(failed(fmt::format("import of the recording failed: {}", imported.error().text())));
    item = std::move(imported->item);
    already_there = imported->already_there;
    const bool run_reads_final = parallel.has_value() && !ready.compressed;
    clean_up_after_import(job.recording, ready, run_reads_final);
    if (run_reads_final) remove_after_run = ready.final_path;
  }
  attach_and_announce(services, job, *working, item);
  if (already_there) {
    // The same bytes as an item the library holds (a still picture recorded twice): no second
    // item is made, so the user, who expects one, is told which item this recording is.
    logging::log(Area::App, "the recording {} is the same as the item {} already in the library", job.stem, item.id);
    (void)services.app.emit_all("capture:duplicate", {{"mediaId", item.id}, {"title", item.title.value_or("")}});
  }
  hand_on(services, item, parallel, remove_after_run);
  return item;
}

}  // namespace

FinishResult import_recorded_segments(const FinishServices& services, FinishJob job) {
  ParallelSlot parallel;
  FinishResult result = finish(services, job, parallel);
  if (!result) {
    if (job.has_devtools_session) {
      // A deferred recording is imported later from its file, which picks its log up again.
      if (result.error().kind == FinishError::Kind::Deferred) {
        release_devtools_session_keeping_log(job.devtools_session_id);
      } else {
        take_devtools_session(job.devtools_session_id);
      }
    }
    if (parallel && parallel->cancel) parallel->cancel->request_stop();
  }
  --services.finishing.count;
  return result;
}

void report_finish_result(shell::Shell& app, DeferredWatchers* watchers, const FinishResult& result) {
  if (result) return;
  if (result.error().kind == FinishError::Kind::Deferred) {
    const fs::path path = result.error().message;
    logging::log(Area::App, "post-stop import deferred: {}", deferred_stop_message(path));
    if (watchers) watchers->start(path);
    return;
  }
  logging::log(Area::App, "post-stop finish failed: {}", result.error().message);
  (void)app.emit_all("capture:error", {{"error", result.error().message}});
}

}  // namespace quorvane::finish
