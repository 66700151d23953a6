#pragma once
// Which whisper models exist and where their files are: the built-in catalogue of downloadable
// models, the VAD model file, the user's custom models (stored in `whisper_custom_models`), the
// default-model setting (`whisper_model`) and the QUORVANE_WHISPER_MODEL override.
//
// Nothing is cached: every call reads the settings afresh. Readers never fail; an unreadable or
// invalid stored value counts as absent. A catalogue file counts as present when its length and
// its SHA-256 are the catalogue's (the digest is computed once per file version, see
// runtime/model_file_check.hpp); a file of the right length with other bytes is damaged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/custom_models.hpp"
#include "core/store.hpp"
#include "runtime/file_fetch.hpp"
#include "runtime/model_file_check.hpp"
#include "runtime/result.hpp"

namespace quorvane::transcribe {

// A file fetched from the model host, checked by its exact size and SHA-256.
struct RemoteModelFile {
  std::string url;
  std::string file;  // name inside the models folder
  std::uint64_t size = 0;
  // Lowercase hex, the digest the host publishes. When absent, the size alone is checked and a
  // line says so.
  std::optional<std::string> sha256;
};

struct CatalogueModel {
  std::string id;
  std::string label;
  RemoteModelFile remote;
  std::optional<std::string> language;  // the only language it serves; none: multilingual
};

struct ModelCatalogue {
  std::vector<CatalogueModel> models;  // row order of the status list, search order of look-ups
  RemoteModelFile vad;
};

inline constexpr std::string_view kDefaultModelId = "large-v3-turbo";

const ModelCatalogue& builtin_model_catalogue();

using CustomModel = core::CustomModel;

// model_file_complete (a file of exactly the expected length) is runtime/file_fetch.hpp's.
using quorvane::model_file_complete;

// ".en" at the end of the lower-cased file stem, or of the lower-cased text (longer than two).
bool is_english_only_text(std::string_view text);
bool custom_model_is_english_only(const CustomModel& model);

// QUORVANE_WHISPER_MODEL trimmed; none when unset, not UTF-8 or blank. Read at every call.
std::optional<std::string> whisper_model_override();

// The catalogue, the store's model settings and the models folder, looked at together.
class ModelLibrary {
 public:
  using ModelsDir = std::function<Result<std::filesystem::path>()>;

  ModelLibrary(std::shared_ptr<core::Store> store, ModelsDir models_dir,
               const ModelCatalogue& catalogue = builtin_model_catalogue())
      : store_(std::move(store)), models_dir_(std::move(models_dir)), catalogue_(catalogue) {}

  core::Store& store() const { return *store_; }
  const ModelCatalogue& catalogue() const { return catalogue_; }
  Result<std::filesystem::path> models_dir() const { return models_dir_(); }

  const CatalogueModel* find_catalogue_model(std::string_view id) const;
  std::vector<CustomModel> read_custom_models() const;
  Status save_custom_models(const std::vector<CustomModel>& models) const;

  // `whisper_model` trimmed; "large-v3-turbo" when unreadable, absent or blank.
  std::string read_model_setting() const;
  // The setting when it names a known model, else "large-v3-turbo".
  std::string selected_model() const;

  bool is_known_model(std::string_view id) const;
  // "en" for an English-only catalogue or custom model; none otherwise.
  std::optional<std::string> model_fixed_language(std::string_view id) const;
  bool model_is_english_only(std::string_view id) const;

  // Custom models first; "unknown whisper model '{}'" or the models folder's error.
  Result<std::filesystem::path> model_path(std::string_view id) const;
  bool model_downloaded(std::string_view id) const;
  // A catalogue model whose file has the right length but not the published bytes.
  bool model_damaged(std::string_view id) const;
  // The catalogue file (a model's or the VAD file) as it is in the models folder.
  ModelFileState catalogue_file_state(const RemoteModelFile& remote) const;

 private:
  std::shared_ptr<core::Store> store_;
  ModelsDir models_dir_;
  const ModelCatalogue& catalogue_;
};

// The models folder inside the application data folder, created on every call: "no
// app_data_dir: {}", "mkdir models: {}".
Result<std::filesystem::path> app_models_dir();

}  // namespace quorvane::transcribe
