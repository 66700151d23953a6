/*
 * Loads and saves a list of models as JSON text under a settings key, and derives ids for new
 * entries. Reading checks the whole list and gives either all entries or an error, so a caller
 * that reads, changes and writes back does not lose entries unnoticed.
 */
#include "core/custom_models.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "core/unicode_case.hpp"
#include "runtime/strict_json.hpp"

namespace quorvane::core {

Result<std::vector<CustomModel>> read_custom_model_list(Store& store, std::string_view key) {
  auto stored = get_meta(store, key);
  if (!stored) return fail(stored.error().text());
  if (!*stored) return std::vector<CustomModel>{};
  const auto damaged = [&](std::string_view why) {
    return fail(fmt::format("the custom model list in `{}` is damaged: {}", key, why));
  };
  auto parsed = parse_strict(**stored);  // a repeated member makes the list invalid
  if (!parsed) return damaged(parsed.error());
  if (!parsed->is_array()) return damaged("not an array");
  std::vector<CustomModel> models;
  for (const auto& element : *parsed) {
    if (!element.is_object()) return damaged("an entry is not an object");
    CustomModel model;
    // Other members of an entry are ignored, so they are gone once the list is written back.
    for (auto [name, field] : {std::pair{"id", &model.id}, {"label", &model.label}, {"path", &model.path}}) {
      auto member = element.find(name);
      if (member == element.end()) return damaged(fmt::format("missing field `{}`", name));
      if (!member->is_string()) return damaged(fmt::format("`{}` is not a string", name));
      *field = member->get<std::string>();
    }
    models.push_back(std::move(model));
  }
  return models;
}

Status write_custom_model_list(Store& store, std::string_view key, const std::vector<CustomModel>& models) {
  std::string text;
  try {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& model : models) array.push_back({{"id", model.id}, {"label", model.label}, {"path", model.path}});
    // The strict handler throws on invalid UTF-8; the failure is returned before set_meta runs,
    // and the stored list stays as it was.
    text = array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& error) {
    return fail(std::string("serialize custom models: ") + error.what());
  }
  if (auto saved = set_meta(store, key, text); !saved) return fail(saved.error().text());
  return {};
}

std::string make_custom_model_id(std::string_view label, const std::function<bool(const std::string&)>& taken,
                                 std::int64_t epoch_ms) {
  std::string slug;
  for_each_char(unicode_lower(trim_unicode_white_space(label)), [&](const Utf8Char& c) {
    if (is_unicode_alphanumeric(c.code_point)) {
      slug += c.bytes;
    } else {
      slug += '-';
    }
  });
  const auto first = slug.find_first_not_of('-');
  // " My Model (v2) " becomes "my-model--v2-" and then "my-model--v2": inner runs of hyphens stay.
  // A label of punctuation alone leaves nothing, and the base is plain "custom".
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  const std::string base = slug.empty() ? std::string("custom") : "custom-" + slug;
  if (!taken(base)) return base;
  // Two adds in the same millisecond must not share an id: move on to the next free one.
  for (std::int64_t ms = epoch_ms;; ++ms) {
    std::string id = fmt::format("{}-{}", base, ms);
    if (!taken(id)) return id;
  }
}

}  // namespace quorvane::core
