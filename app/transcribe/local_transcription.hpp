#pragma once
// The on-device transcription entry: settles the default model file (downloading it when
// missing), the language inputs and the VAD model, then runs the pipeline on the calling thread
// (callers run it on the blocking pool).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/task_runtime.hpp"
#include "transcribe/events.hpp"
#include "transcribe/model_catalogue.hpp"
#include "transcribe/model_downloads.hpp"
#include "transcribe/pipeline.hpp"
#include "transcribe/whisper_cache.hpp"

namespace quorvane::transcribe {

class StandbyDecoder;

struct LocalTranscriptionRequest {
  std::filesystem::path item_path;
  std::string kind;  // "video" or "audio"
  std::optional<std::int64_t> known_duration_ms;
  std::optional<std::string> language;
  std::optional<std::string> model;
  std::stop_token cancel;
  std::optional<std::string> media_id;  // names the run in logs and progress events
};

// Everything an on-device transcription reaches: the models, their downloads and cache.
struct OnDeviceServices {
  const ModelLibrary& models;
  ModelDownloads& downloads;
  WhisperContextCache& cache;
  Clock& clock;
  EventSink emit;
  TaskRuntime* runtime = nullptr;  // background fetch of the default model; none: not started
  std::stop_token quitting;        // the application's quit (WhisperModels::quitting): ends that fetch
  std::string ffmpeg;
  StandbyDecoder* standby = nullptr;  // the decode started ahead for the next run
};

Result<TranscriptionResult> transcribe_locally(const LocalTranscriptionRequest& request, const OnDeviceServices& services);

// Starts a download of "large-v3-turbo" that only logs its failure.
void fetch_default_model_in_background(const OnDeviceServices& services);

}  // namespace quorvane::transcribe
