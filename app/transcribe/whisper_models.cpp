#include "transcribe/whisper_models.hpp"

#include <fmt/format.h>

#include "core/settings.hpp"
#include "runtime/text.hpp"

namespace quorvane::transcribe {

Status start_model_download(const std::shared_ptr<WhisperModels>& models, std::optional<std::string> model,
                            TaskRuntime& runtime, EventSink emit) {
  std::string id;
  if (model && !trim_ascii(*model).empty()) {
    id = std::string(trim_ascii(*model));
  } else {
    id = models->library.selected_model();
  }
  if (auto path = models->library.model_path(id); !path) return fail(path.error());
  if (models->library.model_downloaded(id)) {
    if (emit) emit("whisper:model-ready", {{"model", id}});
    return {};
  }
  if (models->downloads.in_flight()) return {};  // the running download is not this request's
  runtime.spawn_blocking([models, id, emit = std::move(emit)] {
    const auto quitting = models->quitting();
    auto outcome = models->downloads.download(models->library, id, emit, quitting);
    if (!emit || quitting.stop_requested()) return;
    switch (outcome.kind) {
      case DownloadOutcome::Kind::Present: emit("whisper:model-ready", {{"model", id}}); break;
      case DownloadOutcome::Kind::Cancelled: emit("whisper:model-cancelled", {{"model", id}}); break;
      case DownloadOutcome::Kind::Failed: emit("whisper:model-error", {{"model", id}, {"error", outcome.error}}); break;
    }
  });
  return {};
}

Status WhisperModels::select(const std::string& model) {
  if (!library.is_known_model(model)) return fail(fmt::format("unknown whisper model '{}'", model));
  if (auto language = library.model_fixed_language(model)) {
    return fail(fmt::format(
        "single-language models can only be used per-language (this one is '{}'), not as the default", *language));
  }
  if (auto stored = core::set_meta(library.store(), "whisper_model", model); !stored) return fail(stored.error().text());
  return {};
}

void WhisperModels::shut_down() {
  quit_.request_stop();
  cache.clear();
  standby.close();
}

int delete_retired_whisper_models(const ModelLibrary& models) {
  auto folder = models.models_dir();
  if (!folder) return 0;
  int removed = 0;
  for (const char* file : {"ggml-base.bin", "ggml-distil-large-v3.5.bin", "ggml-distil-large-v3-fr.bin"}) {
    std::error_code error;
    if (std::filesystem::remove(*folder / file, error) && !error) ++removed;
  }
  return removed;
}

}  // namespace quorvane::transcribe
