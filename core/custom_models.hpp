#pragma once
// The user's own model files, listed in a setting as a compact JSON array of {id, label, path}
// objects (keys in that order). Whisper and the local language model keep one list each.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/store.hpp"
#include "runtime/result.hpp"

namespace quorvane::core {

struct CustomModel {
  std::string id;
  std::string label;
  std::string path;
  bool operator==(const CustomModel&) const = default;
};

// The stored list; an absent setting is the empty list. A text that is not such an array (a
// missing, repeated or mistyped member, trailing characters) fails with "the custom model list
// in `{key}` is damaged: {why}", so that no writer replaces a list it could not read.
Result<std::vector<CustomModel>> read_custom_model_list(Store& store, std::string_view key);
// "serialize custom models: {}", or the store's text.
Status write_custom_model_list(Store& store, std::string_view key, const std::vector<CustomModel>& models);

// "custom-<slug of the trimmed, lower-cased label>" ("custom" for an empty slug): letters and
// digits stay, every other character becomes "-", and hyphens at both ends go. When `taken`
// says that id is used, "-<epoch ms>" is appended, moving on to the next millisecond while that
// is taken too.
std::string make_custom_model_id(std::string_view label, const std::function<bool(const std::string&)>& taken,
                                 std::int64_t epoch_ms);

}  // namespace quorvane::core
