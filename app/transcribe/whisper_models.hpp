#pragma once
// The whisper models as the application holds them, one per process: the library over the
// store and the models folder, the download state, the cache of loaded models and the decode
// started ahead for the next run. The bodies of the model, language and dictionary commands
// work on it.
//
// Downloads that commands start stop when the application quits (shut_down), so the task
// runtime never waits on a transfer at exit; their outcome is then not announced.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/task_runtime.hpp"
#include "transcribe/events.hpp"
#include "transcribe/model_catalogue.hpp"
#include "transcribe/model_downloads.hpp"
#include "transcribe/standby_decoder.hpp"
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
  StandbyDecoder standby;  // closed by shut_down

  // whisper_model_select: a known model that serves more than one language.
  Status select(const std::string& model);

  // Set when the application quits: downloads started by commands end, nothing is announced.
  std::stop_token quitting() const { return quit_.get_token(); }
  // Stops those downloads and releases the loaded models (runs holding one keep it).
  void shut_down();

 private:
  std::stop_source quit_;
};

// whisper_model_download: "whisper:model-ready" at once for a present model, else a
// background download on the blocking pool (unless one runs) that ends with exactly one ready,
// cancelled or error event. Returns without waiting.
Status start_model_download(const std::shared_ptr<WhisperModels>& models, std::optional<std::string> model,
                            TaskRuntime& runtime, EventSink emit);

// Deletes the model files earlier versions downloaded and no catalogue names any more; the
// number deleted. Nothing when the models folder cannot be had.
int delete_retired_whisper_models(const ModelLibrary& models);

}  // namespace quorvane::transcribe
