#include "transcribe/whisper_models.hpp"

#include <fmt/format.h>

#include "core/settings.hpp"
#include "runtime/text.hpp"

namespace quorvane::transcribe {

Status WhisperModels::start_download(std::optional<std::string> model, TaskRuntime& runtime, EventSink emit) {
  std::string id;
  if (model && !trim_ascii(*model).empty()) {
    id = std::string(trim_ascii(*model));
  } else {
    id = library.selected_model();
  }
  if (auto path = library.model_path(id); !path) return fail(path.error());
  if (library.model_downloaded(id)) {
    if (emit) emit("whisper:model-ready", {{"model", id}});
    return {};
  }
  if (downloads.in_flight()) return {};  // the running download is not this request's
  runtime.spawn([this, id, emit = std::move(emit)] {
    auto outcome = downloads.download(library, id, emit);
    if (!emit) return;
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

}  // namespace quorvane::transcribe
