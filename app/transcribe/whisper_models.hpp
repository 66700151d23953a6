#pragma once
// The whisper models as the application holds them, one per process: the library over the
// store and the models folder, the download state, and the cache of loaded models. The bodies
// of the model, language and dictionary commands work on it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/task_runtime.hpp"
#include "transcribe/events.hpp"
#include "transcribe/language_settings.hpp"
#include "transcribe/model_catalogue.hpp"
#include "transcribe/model_downloads.hpp"
#include "transcribe/whisper_cache.hpp"

namespace quorvane::transcribe {

class WhisperModels {
 public:
  WhisperModels(std::shared_ptr<core::Store> store, Clock& clock, ModelLibrary::ModelsDir models_dir = app_models_dir,
                const ModelCatalogue& catalogue = builtin_model_catalogue(), DownloadSettings settings = {})
      : library(std::move(store), std::move(models_dir), catalogue), downloads(settings), cache(clock) {}

  ModelLibrary library;
  ModelDownloads downloads;
  WhisperContextCache cache;

  // whisper_model_download: "whisper:model-ready" at once for a present model, else a
  // background download (unless one runs) that ends with exactly one ready, cancelled or error
  // event. Replies null without waiting.
  Status start_download(std::optional<std::string> model, TaskRuntime& runtime, EventSink emit);
  // whisper_model_select: a known model that serves more than one language.
  Status select(const std::string& model);
};

}  // namespace quorvane::transcribe
