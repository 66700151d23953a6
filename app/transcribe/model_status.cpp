/*
 * Builds the JSON that reports whisper models to the front end, either as a list of rows or as one
 * status object for the model in use. Nothing is kept between calls: each one reads the model
 * library, the download tracker and the disk afresh. List rows carry sizes in bytes, while the
 * single status carries whole MiB. A missing model file is reported as data; an error comes back
 * only when a folder or path lookup fails.
 */
#include "transcribe/model_status.hpp"

#include <filesystem>

namespace quorvane::transcribe {
namespace {

// Rounds down: 1,572,864 bytes give 1, and anything under 1,048,576 gives 0.
std::uint64_t mib(std::uint64_t bytes) { return bytes >> 20; }

std::uint64_t file_length(const std::filesystem::path& path) {
  std::error_code error;
  const auto length = std::filesystem::file_size(path, error);
  // On failure file_size returns the largest unsigned value, which would show as an enormous
  // model, so 0 stands in for it.
  return error ? 0 : length;
}

bool entry_exists(const std::string& path) {
  std::error_code error;
  // The link itself is examined, not its target, so a dangling symlink counts as present although
  // file_length gives 0 for it.
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

nlohmann::ordered_json active_status(std::string_view state, const std::filesystem::path& path,
                                     std::uint64_t downloaded_mb, std::uint64_t total_mb) {
  nlohmann::ordered_json status;
  status["state"] = state;
  status["path"] = path.string();
  status["downloadedMb"] = downloaded_mb;
  status["totalMb"] = total_mb;
  return status;
}

}  // namespace

nlohmann::ordered_json custom_model_status(const CustomModel& model, std::uint64_t size, bool downloaded,
                                           bool downloading, bool active) {
  const bool english_only = custom_model_is_english_only(model);
  nlohmann::ordered_json row;
  row["id"] = model.id;
  row["label"] = model.label;
  row["size"] = size;
  row["englishOnly"] = english_only;
  // Both arms are wrapped because a bare "en" and nullptr would share the type const char*, giving
  // a null pointer instead of JSON null.
  row["lang"] = english_only ? nlohmann::ordered_json("en") : nlohmann::ordered_json(nullptr);
  row["downloaded"] = downloaded;
  row["downloading"] = downloading;
  row["active"] = active;
  row["custom"] = true;
  return row;
}

Result<nlohmann::ordered_json> whisper_models_status(const ModelLibrary& models, const ModelDownloads& downloads) {
  const std::string selected = models.selected_model();
  const auto custom = models.read_custom_models();
  const auto current = downloads.current();
  auto folder = models.models_dir();
  if (!folder) return fail(folder.error());

  // Starting from an explicit array makes an empty list serialize as [] rather than null.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& entry : models.catalogue().models) {
    nlohmann::ordered_json row;
    row["id"] = entry.id;
    row["label"] = entry.label;
    row["size"] = entry.remote.size;
    row["englishOnly"] = entry.language == "en";
    row["lang"] = entry.language ? nlohmann::ordered_json(*entry.language) : nlohmann::ordered_json(nullptr);
    const ModelFileState state = model_file_state(*folder / entry.remote.file, entry.remote.size, entry.remote.sha256);
    row["downloaded"] = state == ModelFileState::Complete;
    row["downloading"] = current == entry.id;
    row["active"] = entry.id == selected;
    row["custom"] = false;
    row["damaged"] = state == ModelFileState::Damaged;
    rows.push_back(std::move(row));
  }
  for (const auto& model : custom) {
    rows.push_back(custom_model_status(model, file_length(model.path), entry_exists(model.path), current == model.id,
                                       model.id == selected));
  }
  return rows;
}

Result<nlohmann::ordered_json> whisper_model_status(const ModelLibrary& models, const ModelDownloads& downloads) {
  if (auto forced = whisper_model_override()) {
    if (!entry_exists(*forced)) return active_status("missing", *forced, 0, 0);
    const auto total = mib(file_length(*forced));
    return active_status("ready", *forced, total, total);
  }
  const std::string id = models.selected_model();
  auto path = models.model_path(id);
  if (!path) return fail(path.error());
  const auto* entry = models.find_catalogue_model(id);
  // A catalogue model's total is known before its file exists; any other model is measured on
  // disk, so it is 0 while absent.
  const std::uint64_t total = mib(entry ? entry->remote.size : file_length(*path));
  // Tested before model_downloaded, so a running download of this model wins over a file already
  // there.
  if (downloads.in_flight() && downloads.current() == id) {
    return active_status("downloading", *path, mib(downloads.bytes_written()), total);
  }
  if (models.model_downloaded(id)) return active_status("ready", *path, total, total);
  return active_status("missing", *path, 0, total);
}

}  // namespace quorvane::transcribe
