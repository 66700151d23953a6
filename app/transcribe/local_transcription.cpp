/*
 * Gathers what one on-device transcription needs and hands it to the pipeline on the calling
 * thread. The cheap checks of item kind and language come first, then the model file, which may
 * need a long download, then the VAD file. Without a model file the run ends with an error, while
 * a missing VAD file only costs the silence filter. The request's stop token reaches both
 * downloads and the pipeline; the background fetch of the default model listens to the
 * application's quit instead, so it can outlive the run that started it.
 */
#include "transcribe/local_transcription.hpp"

#include <fmt/format.h>

#include "core/settings.hpp"
#include "core/unicode_case.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "transcribe/decoding.hpp"
#include "transcribe/language_settings.hpp"

namespace quorvane::transcribe {
namespace {

struct DefaultModel {
  std::filesystem::path file;
  std::string id;
  std::string label;
};

// Tries the environment override, then the stored setting, then the default model with "small" as
// its substitute. Only the override skips the download call, which for the others also supplies
// the path of a file that is already there.
Result<DefaultModel> settle_default_model(const LocalTranscriptionRequest& request, const OnDeviceServices& services) {
  const ModelLibrary& models = services.models;
  if (auto forced = whisper_model_override()) {
    std::error_code error;
    // With an error code the status call does not throw; a path that cannot be examined gets a
    // status of no known type, which counts as not existing.
    if (!std::filesystem::exists(std::filesystem::symlink_status(*forced, error))) {
      return fail(fmt::format("QUORVANE_WHISPER_MODEL is set to '{}' but the file does not exist", *forced));
    }
    const std::string stem = std::filesystem::path(*forced).stem().string();
    // The id stays that of the selected model while the label names the file really decoded:
    // /m/ggml-tiny.bin is labelled "ggml-tiny".
    return DefaultModel{*forced, models.selected_model(), is_valid_utf8(stem) ? stem : "custom"};
  }

  std::string id;
  auto stored = core::get_meta(models.store(), "whisper_model");
  // selected_model answers with the default for an absent or unknown setting too, so the setting
  // is tested here first: "small" may step in only when the user has made no valid choice.
  const bool setting_names_model = stored && *stored && !trim_ascii(**stored).empty() &&
                                   models.is_known_model(core::trim_unicode_white_space(**stored));
  if (setting_names_model) {
    id = models.selected_model();
  } else {
    // model_downloaded reports a folder failure as "not downloaded", so the folder is asked for
    // first and its error returned as such.
    if (auto folder = models.models_dir(); !folder) return fail(folder.error());
    const auto complete = [&](std::string_view model) { return models.model_downloaded(model); };
    id = std::string(kDefaultModelId);
    // With neither file complete the id stays the default, and this run waits for its download
    // below.
    if (!complete(kDefaultModelId) && complete("small")) {
      // Decode with what is here now; the default arrives for later runs. The transcript then
      // records "small", the model whose file is decoded.
      id = "small";
      fetch_default_model_in_background(services);
    }
  }
  auto outcome = services.downloads.download(models, id, services.emit, request.cancel);
  switch (outcome.kind) {
    case DownloadOutcome::Kind::Present: return DefaultModel{outcome.path, id, id};
    case DownloadOutcome::Kind::Cancelled: return fail("whisper model download cancelled");
    case DownloadOutcome::Kind::Failed: return fail(outcome.error);
  }
  return fail(outcome.error);
}

}  // namespace

// The task can still be running when `services` is gone, so it copies the sink and the stop token.
// The library and the downloads are held by reference and must outlive it.
void fetch_default_model_in_background(const OnDeviceServices& services) {
  if (!services.runtime) return;
  // A download of minutes: the blocking pool, and it ends when the application quits.
  services.runtime->spawn_blocking([&models = services.models, &downloads = services.downloads, emit = services.emit,
                                    quitting = services.quitting] {
    auto outcome = downloads.download(models, kDefaultModelId, emit, quitting);
    if (outcome.kind == DownloadOutcome::Kind::Failed && !quitting.stop_requested()) {
      logging::log(logging::Area::Whisper, "background fetch of the default model failed (a later run retries): {}",
                   outcome.error);
    }
  });
}

Result<TranscriptionResult> transcribe_locally(const LocalTranscriptionRequest& request, const OnDeviceServices& services) {
  if (request.kind != "video" && request.kind != "audio") return fail(fmt::format("cannot transcribe a '{}' item", request.kind));
  const ModelLibrary& models = services.models;

  const std::string default_language = read_default_language(models.store());
  const std::optional<std::string> language = choose_language(request.language, default_language);
  // Checked before the model is settled, so a wrong code fails at once instead of after a
  // download.
  if (language && !is_whisper_language_code(*language)) return fail(fmt::format("unknown language code '{}'", *language));

  auto default_model = settle_default_model(request, services);
  if (!default_model) return fail(default_model.error());

  PipelineRequest pipeline;
  pipeline.known_duration_ms = request.known_duration_ms;
  pipeline.item_path = request.item_path;
  if (request.media_id) {
    pipeline.log_name = *request.media_id;
  } else {
    // A path such as "/" has no stem; the whole path then names the run.
    const auto stem = request.item_path.stem();
    pipeline.log_name = stem.empty() ? request.item_path.string() : stem.string();
  }
  pipeline.progress_media_id = request.media_id;
  pipeline.cancel = request.cancel;
  pipeline.default_model_file = default_model->file;
  pipeline.default_model_id = default_model->id;
  pipeline.default_model_label = default_model->label;
  pipeline.override_model = whisper_model_override().has_value();
  pipeline.language = language;
  pipeline.fallback_language = default_language;
  pipeline.lang_models = read_lang_models(models);
  pipeline.requested_model = request.model;

  auto vad = services.downloads.ensure_vad_model(models, request.cancel);
  if (vad) {
    pipeline.vad_model = *vad;
  } else {
    logging::log(logging::Area::Whisper, "VAD model unavailable, transcribing unfiltered: {}", vad.error());
    // Without the filter silence can come out as invented words: the user hears why.
    if (!request.cancel.stop_requested() && services.emit) {
      services.emit("whisper:model-error", {{"model", "vad"}, {"error", vad.error()}});
    }
  }
  return run_whisper_pipeline(pipeline, {models, services.cache, services.clock, services.emit, services.ffmpeg, services.standby});
}

}  // namespace quorvane::transcribe
