#pragma once
// The front end's view of the whisper models: one status row per catalogue and custom model,
// and the state of the model transcriptions use by default. MiB values are bytes >> 20.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"
#include "transcribe/model_catalogue.hpp"
#include "transcribe/model_downloads.hpp"

namespace quorvane::transcribe {

// {id, label, size, englishOnly, lang, downloaded, downloading, active, custom} for a custom
// model (the reply of the two add commands, and its row in the list).
nlohmann::ordered_json custom_model_status(const CustomModel& model, std::uint64_t size, bool downloaded,
                                           bool downloading, bool active);

// Catalogue rows in catalogue order, then custom rows in stored order; the override is not
// consulted. A catalogue row ends with `damaged`: its file has the right length but not the
// published bytes (never downloaded; removing it or downloading it again replaces it). Fails
// only when the models folder cannot be had.
Result<nlohmann::ordered_json> whisper_models_status(const ModelLibrary& models, const ModelDownloads& downloads);

// {state: "ready" | "missing" | "downloading", path, downloadedMb, totalMb} of the override
// file, else of the selected model.
Result<nlohmann::ordered_json> whisper_model_status(const ModelLibrary& models, const ModelDownloads& downloads);

}  // namespace quorvane::transcribe
