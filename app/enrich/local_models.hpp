#pragma once
// Which local language models exist and which file llama.cpp is given: the built-in catalogue,
// the user's custom models (`ai_custom_models`), the chosen model (`ai_model`), and the
// QUORVANE_AI_MODEL override.
//
// Nothing is cached: every call reads the settings afresh. A file counts as present by its
// length alone; digests are checked only while downloading. Readers never fail: a damaged custom
// list reads as empty (writers refuse it instead, so it is never overwritten).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/custom_models.hpp"
#include "core/store.hpp"
#include "runtime/result.hpp"

namespace quorvane::enrich {

struct AiModelFile {
  std::string url;
  std::string file_name;              // the name inside the models folder
  std::optional<std::string> sha256;  // lowercase hex; when not pinned, the size alone is checked
  std::uint64_t size = 0;
};

struct AiCatalogueModel {
  std::string id;
  std::string label;
  std::string license;
  std::vector<AiModelFile> files;  // the first is the one llama.cpp loads; later parts sit beside it

  std::uint64_t total_size() const;
};

using AiCatalogue = std::vector<AiCatalogueModel>;

inline constexpr std::string_view kDefaultAiModelId = "qwen2.5-1.5b-instruct";
inline constexpr std::string_view kAiModelSetting = "ai_model";
inline constexpr std::string_view kAiCustomModelsSetting = "ai_custom_models";

const AiCatalogue& builtin_ai_catalogue();

// QUORVANE_AI_MODEL, untrimmed, when it is set, valid UTF-8 and not blank.
std::optional<std::string> ai_model_override();

// The catalogue, the store's model settings and the models folder, looked at together.
class LocalModels {
 public:
  using ModelsDir = std::function<Result<std::filesystem::path>()>;

  LocalModels(std::shared_ptr<core::Store> store, ModelsDir models_dir, const AiCatalogue& catalogue = builtin_ai_catalogue())
      : store_(std::move(store)), models_dir_(std::move(models_dir)), catalogue_(catalogue) {}

  core::Store& store() const { return *store_; }
  const AiCatalogue& catalogue() const { return catalogue_; }
  Result<std::filesystem::path> models_dir() const { return models_dir_(); }

  const AiCatalogueModel* catalogue_model(std::string_view id) const;
  // Every file of the model in `folder` at exactly its catalogue size.
  static bool files_complete(const AiCatalogueModel& model, const std::filesystem::path& folder);

  // Empty when absent or damaged.
  std::vector<core::CustomModel> custom_models() const;
  // For writers: a damaged list is an error, never an empty list to overwrite.
  Result<std::vector<core::CustomModel>> custom_models_for_update() const;
  Status write_custom_models(const std::vector<core::CustomModel>& models) const;
  const std::optional<core::CustomModel> custom_model(std::string_view id) const;

  // `ai_model` trimmed; the default when absent, blank or unreadable.
  std::string selected_model() const;
  // The selection when it names a catalogue or custom model, else the default.
  std::string effective_model() const;

  // A custom model's stored path, else the catalogue model's first file in the models folder;
  // "unknown AI model '{}'" or the models folder's error.
  Result<std::filesystem::path> model_path(std::string_view id) const;
  // The override when set, else the effective model's path.
  Result<std::filesystem::path> resolve_model_path() const;
  // Whether `path` can be loaded: with the override, that it exists; for a file named like a
  // catalogue model's first file, that every file of that model is complete beside it (a split
  // model counts only whole); else that it exists.
  bool files_present(const std::filesystem::path& path) const;
  bool local_model_ready() const;

 private:
  std::shared_ptr<core::Store> store_;
  ModelsDir models_dir_;
  const AiCatalogue& catalogue_;
};

}  // namespace quorvane::enrich
