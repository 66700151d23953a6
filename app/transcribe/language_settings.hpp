#pragma once
// The settings that steer every transcription without being its arguments: the dictionary
// (`whisper_dictionary`), the per-language model map (`whisper_lang_models`) and the default
// language (`whisper_default_language`). Readers never fail: an unreadable value counts as absent.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "transcribe/model_catalogue.hpp"

namespace quorvane::transcribe {

using LangModels = std::map<std::string, std::string>;  // language code -> model id, ascending

inline constexpr std::size_t kMaxDictionaryTerms = 64;
inline constexpr std::size_t kMaxTermChars = 40;

// Trimmed, 1-40 characters, no NUL, first of each case-insensitive duplicate, at most 64.
std::vector<std::string> normalize_dictionary(const std::vector<std::string>& words);

std::vector<std::string> read_dictionary(core::Store& store);
// Stores the cleaned list and returns it: "serialize dictionary: {}" or the store's error.
Result<std::vector<std::string>> set_dictionary(core::Store& store, const std::vector<std::string>& words);

// The stored map without entries whose model is no longer known.
LangModels read_lang_models(const ModelLibrary& models);
// Checks every entry in language order first; nothing is stored on a failure.
Status set_lang_models(const ModelLibrary& models, const LangModels& map);

std::string read_default_language(core::Store& store);
// The requested language when it is not blank, else the default when that is not blank (trimmed).
std::optional<std::string> choose_language(const std::optional<std::string>& requested, std::string_view fallback);
// Stores the trimmed code; empty clears it. A code whisper does not know is refused.
Status set_default_language(core::Store& store, std::string_view language);

}  // namespace quorvane::transcribe
