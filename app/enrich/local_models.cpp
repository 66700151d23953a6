/*
 * Turns the model settings into one file path for llama.cpp and says whether that path can be
 * used. resolve_model_path lets the environment override win, else takes effective_model, which
 * reduces the stored selection to an id that still exists, and passes it to model_path.
 * files_present then judges the path, and local_model_ready joins the two steps. The catalogue is
 * fixed in code, while the custom models and the selection come from the store on each call, so a
 * changed setting counts from the next call on.
 */
#include "enrich/local_models.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/settings.hpp"
#include "core/unicode_case.hpp"
#include "runtime/file_fetch.hpp"
#include "runtime/text.hpp"

namespace quorvane::enrich {
namespace {

constexpr std::string_view kModelHost = "https://huggingface.co/Qwen/";

// No published digest of these files was found to pin: they are checked by their exact size and
// by loading them before they count as downloaded.
AiModelFile hosted(std::string_view repository, std::string file, std::uint64_t size) {
  return {fmt::format("{}{}/resolve/main/{}", kModelHost, repository, file), file, std::nullopt, size};
}

// The link itself is examined, not its target, so a link whose target is gone still counts as
// existing.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace

std::uint64_t AiCatalogueModel::total_size() const {
  std::uint64_t total = 0;
  // For the 7B model this adds 3,993,201,344 and 689,872,288 to give 4,683,073,632 bytes.
  for (const auto& file : files) total += file.size;
  return total;
}

const AiCatalogue& builtin_ai_catalogue() {
  static const AiCatalogue catalogue{
      {"qwen2.5-1.5b-instruct",
       "Qwen2.5 1.5B",
       "Apache-2.0",
       {hosted("Qwen2.5-1.5B-Instruct-GGUF", "qwen2.5-1.5b-instruct-q4_k_m.gguf", 1'117'320'736)}},
      {"qwen2.5-7b-instruct",
       "Qwen2.5 7B",
       "Apache-2.0",
       {hosted("Qwen2.5-7B-Instruct-GGUF", "qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf", 3'993'201'344),
        hosted("Qwen2.5-7B-Instruct-GGUF", "qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf", 689'872'288)}},
  };
  return catalogue;
}

std::optional<std::string> ai_model_override() {
  const char* value = std::getenv("QUORVANE_AI_MODEL");
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text) || core::trim_unicode_white_space(text).empty()) return std::nullopt;
  return text;
}

const AiCatalogueModel* LocalModels::catalogue_model(std::string_view id) const {
  for (const auto& model : catalogue_) {
    // The pointer leads into the catalogue this object refers to, so it is good for as long as
    // that catalogue lives and stays unchanged.
    if (model.id == id) return &model;
  }
  return nullptr;
}

bool LocalModels::files_complete(const AiCatalogueModel& model, const std::filesystem::path& folder) {
  for (const auto& file : model.files) {
    if (!model_file_complete(folder / file.file_name, file.size)) return false;
  }
  return true;
}

std::vector<core::CustomModel> LocalModels::custom_models() const {
  auto models = core::read_custom_model_list(*store_, kAiCustomModelsSetting);
  return models ? std::move(*models) : std::vector<core::CustomModel>{};
}

Result<std::vector<core::CustomModel>> LocalModels::custom_models_for_update() const {
  return core::read_custom_model_list(*store_, kAiCustomModelsSetting);
}

Status LocalModels::write_custom_models(const std::vector<core::CustomModel>& models) const {
  return core::write_custom_model_list(*store_, kAiCustomModelsSetting, models);
}

const std::optional<core::CustomModel> LocalModels::custom_model(std::string_view id) const {
  for (auto& model : custom_models()) {
    if (model.id == id) return model;
  }
  return std::nullopt;
}

std::string LocalModels::selected_model() const {
  auto stored = core::get_meta(*store_, kAiModelSetting);
  // The first test catches a failed read and the second a setting that was not stored; both give
  // the default id.
  if (!stored || !*stored) return std::string(kDefaultAiModelId);
  std::string trimmed(core::trim_unicode_white_space(**stored));
  return trimmed.empty() ? std::string(kDefaultAiModelId) : trimmed;
}

std::string LocalModels::effective_model() const {
  std::string selected = selected_model();
  // A selection whose model has since gone falls back here without the stored setting being
  // rewritten, so selected_model and effective_model can differ.
  if (catalogue_model(selected) || custom_model(selected)) return selected;
  return std::string(kDefaultAiModelId);
}

Result<std::filesystem::path> LocalModels::model_path(std::string_view id) const {
  // Custom models are looked up first, so a custom entry would win over a catalogue model with the
  // same id.
  if (auto custom = custom_model(id)) return std::filesystem::path(custom->path);
  const AiCatalogueModel* model = catalogue_model(id);
  if (!model) return fail(fmt::format("unknown AI model '{}'", id));
  auto folder = models_dir();
  if (!folder) return fail(folder.error());
  return *folder / model->files.front().file_name;
}

Result<std::filesystem::path> LocalModels::resolve_model_path() const {
  if (auto override_path = ai_model_override()) return std::filesystem::path(*override_path);
  return model_path(effective_model());
}

bool LocalModels::files_present(const std::filesystem::path& path) const {
  if (ai_model_override()) return entry_exists(path);
  const std::string name = path.filename().string();
  if (is_valid_utf8(name)) {
    for (const auto& model : catalogue_) {
      // The match is by file name alone, whichever folder the path is in. With part 1 of the 7B
      // model in place and part 2 absent, this returns false although the path itself exists.
      if (model.files.front().file_name == name) return files_complete(model, path.parent_path());
    }
  }
  return entry_exists(path);
}

bool LocalModels::local_model_ready() const {
  auto path = resolve_model_path();
  return path && files_present(*path);
}

}  // namespace quorvane::enrich
