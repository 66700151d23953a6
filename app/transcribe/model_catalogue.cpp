/*
 * Answers which whisper models exist, which one is selected, where its file lies and what state
 * that file is in. Look-ups combine a fixed catalogue, whose files live in the models folder and
 * are checked by size and digest, with the user's custom models, which carry their own path and
 * are checked for existence only. The settings are read from the store on each call, so a change
 * shows at the next question without any refresh. Read failures become defaults, empty lists or a
 * missing file; model_path is the look-up that reports an error.
 */
#include "transcribe/model_catalogue.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/custom_models.hpp"
#include "core/settings.hpp"
#include "core/unicode_case.hpp"
#include "runtime/file_fetch.hpp"
#include "runtime/strict_json.hpp"
#include "runtime/text.hpp"
#include "runtime/xdg_dirs.hpp"

namespace quorvane::transcribe {
namespace {

constexpr std::string_view kCustomModelsKey = "whisper_custom_models";
constexpr std::string_view kModelSettingKey = "whisper_model";
constexpr std::string_view kModelHost = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";

// The file name serves twice, as the last part of the URL and as the name on disk, so the two
// cannot drift apart.
RemoteModelFile catalogue_file(std::string file, std::uint64_t size, std::string sha256) {
  return {std::string(kModelHost) + file, file, size, std::move(sha256)};
}

bool ends_with_en(const std::string& lower) { return lower.size() > 2 && lower.ends_with(".en"); }

}  // namespace

// Built once on first use and kept until the process ends. ModelLibrary stores a reference to its
// catalogue, so one passed in place of this must live as long as the library.
const ModelCatalogue& builtin_model_catalogue() {
  // The digests the model host publishes for these files. Size alone cannot tell a file apart:
  // two VAD models of the host have exactly 885,098 bytes.
  static const ModelCatalogue catalogue{
      .models =
          {
              {"large-v3-turbo", "Large v3 Turbo",
               catalogue_file("ggml-large-v3-turbo.bin", 1'624'555'275,
                              "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69"),
               std::nullopt},
              {"small", "Small",
               catalogue_file("ggml-small.bin", 487'601'967,
                              "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"),
               std::nullopt},
              {"base.en", "Base (English)",
               catalogue_file("ggml-base.en.bin", 147'964'211,
                              "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002"),
               "en"},
              {"small.en", "Small (English)",
               catalogue_file("ggml-small.en.bin", 487'614'201,
                              "c6138d6d58ecc8322097e0f987c32f1be8bb0a18532a3f88f734d1bbf9c41e5d"),
               "en"},
          },
      .vad = {"https://huggingface.co/ggml-org/whisper-vad/resolve/main/ggml-silero-v5.1.2.bin",
              "ggml-silero-v5.1.2.bin", 885'098, "29940d98d42b91fbd05ce489f3ecf7c72f0a42f027e4875919a28fb4c04ea2cf"},
  };
  return catalogue;
}

// Both tests are needed. For "/m/GGML-Base.en.bin" the stem "ggml-base.en" matches; for a label
// "Base.en" the stem is only "base", because ".en" is taken as the extension, and the full text
// matches instead.
bool is_english_only_text(std::string_view text) {
  const std::string lower = core::unicode_lower(text);
  const std::string stem = std::filesystem::path(lower).stem().string();
  return ends_with_en(stem) || ends_with_en(lower);
}

// One hint is enough: a neutral file name with a label ending in ".en" makes the model
// English-only, and so does the reverse.
bool custom_model_is_english_only(const CustomModel& model) {
  return is_english_only_text(model.path) || is_english_only_text(model.label);
}

std::optional<std::string> whisper_model_override() {
  const char* value = std::getenv("QUORVANE_WHISPER_MODEL");
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  const std::string_view trimmed = core::trim_unicode_white_space(value);
  if (trimmed.empty()) return std::nullopt;
  // Returns a copy, since the trimmed view points into the process environment.
  return std::string(trimmed);
}

// The pointer leads into the catalogue and stays valid as long as that does; null means the id is
// not built in, which callers use to turn to the custom models or give up.
const CatalogueModel* ModelLibrary::find_catalogue_model(std::string_view id) const {
  for (const auto& model : catalogue_.models) {
    if (model.id == id) return &model;
  }
  return nullptr;
}

std::vector<CustomModel> ModelLibrary::read_custom_models() const {
  auto models = core::read_custom_model_list(*store_, kCustomModelsKey);
  return models ? std::move(*models) : std::vector<CustomModel>{};
}

Status ModelLibrary::save_custom_models(const std::vector<CustomModel>& models) const {
  return core::write_custom_model_list(*store_, kCustomModelsKey, models);
}

// The result may name a model that no longer exists; selected_model adds that check.
std::string ModelLibrary::read_model_setting() const {
  auto stored = core::get_meta(*store_, kModelSettingKey);
  if (!stored || !*stored) return std::string(kDefaultModelId);
  std::string trimmed(core::trim_unicode_white_space(**stored));
  return trimmed.empty() ? std::string(kDefaultModelId) : trimmed;
}

// The fallback changes only the answer. The stored setting stays, so a custom model that is added
// again under the same id is selected again.
std::string ModelLibrary::selected_model() const {
  std::string setting = read_model_setting();
  return is_known_model(setting) ? setting : std::string(kDefaultModelId);
}

bool ModelLibrary::is_known_model(std::string_view id) const {
  // The catalogue is asked first because it needs no store access.
  if (find_catalogue_model(id)) return true;
  for (const auto& model : read_custom_models()) {
    if (model.id == id) return true;
  }
  return false;
}

std::optional<std::string> ModelLibrary::model_fixed_language(std::string_view id) const {
  if (const auto* model = find_catalogue_model(id)) return model->language;
  for (const auto& model : read_custom_models()) {
    if (model.id == id) return custom_model_is_english_only(model) ? std::optional<std::string>("en") : std::nullopt;
  }
  return std::nullopt;
}

// An empty optional never equals "en", so multilingual and unknown ids both give false.
bool ModelLibrary::model_is_english_only(std::string_view id) const { return model_fixed_language(id) == "en"; }

Result<std::filesystem::path> ModelLibrary::model_path(std::string_view id) const {
  // The stored path is returned as it is, without a look at the disk. The models folder is asked
  // for only after this loop, so a custom model keeps working when that folder cannot be had.
  for (const auto& model : read_custom_models()) {
    if (model.id == id) return std::filesystem::path(model.path);
  }
  const auto* entry = find_catalogue_model(id);
  if (!entry) return fail(fmt::format("unknown whisper model '{}'", id));
  auto folder = models_dir_();
  if (!folder) return fail(folder.error());
  return *folder / entry->remote.file;
}

// A folder that cannot be had counts as a missing file, so the state alone does not tell the two
// apart; callers that need the reason ask models_dir themselves.
ModelFileState ModelLibrary::catalogue_file_state(const RemoteModelFile& remote) const {
  auto folder = models_dir_();
  if (!folder) return ModelFileState::Missing;
  return model_file_state(*folder / remote.file, remote.size, remote.sha256);
}

bool ModelLibrary::model_damaged(std::string_view id) const {
  // An id outside the catalogue is never damaged, as there is no published size or digest to hold
  // its file against.
  const auto* entry = find_catalogue_model(id);
  return entry && catalogue_file_state(entry->remote) == ModelFileState::Damaged;
}

bool ModelLibrary::model_downloaded(std::string_view id) const {
  // Custom models come first, as in model_path, so both answers concern the same file. The first
  // entry with the id decides, and an examination error counts as not downloaded.
  for (const auto& model : read_custom_models()) {
    if (model.id != id) continue;
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(model.path, error));
  }
  const auto* entry = find_catalogue_model(id);
  if (!entry) return false;
  // Only a complete file counts: a damaged one reads as not downloaded here, and model_damaged
  // tells it from a missing one.
  return catalogue_file_state(entry->remote) == ModelFileState::Complete;
}

Result<std::filesystem::path> app_models_dir() { return xdg::models_dir(); }

}  // namespace quorvane::transcribe
