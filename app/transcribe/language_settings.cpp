/*
 * Keeps three transcription settings as text values in the store: the dictionary and the model map
 * as JSON, the default language as a bare code. The setters check or clean their input and build
 * the complete text before the single write, so a refused input leaves the old value in place. The
 * list and map readers check again what they find, since a model can disappear after a map was
 * saved, and text that does not parse gives an empty result. choose_language reads no setting
 * itself; it ranks values the caller already holds.
 */
#include "transcribe/language_settings.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/search_text.hpp"
#include "core/settings.hpp"
#include "core/unicode_case.hpp"
#include "runtime/text.hpp"
#include "runtime/strict_json.hpp"
#include "transcribe/decoding.hpp"

namespace quorvane::transcribe {
namespace {

constexpr std::string_view kDictionaryKey = "whisper_dictionary";
constexpr std::string_view kLangModelsKey = "whisper_lang_models";
constexpr std::string_view kDefaultLanguageKey = "whisper_default_language";

Status store_text(core::Store& store, std::string_view key, std::string_view text) {
  if (auto saved = core::set_meta(store, key, text); !saved) return fail(saved.error().text());
  return {};
}

}  // namespace

// Terms keep their own spelling and order; only the duplicate key is lower-cased. {" Rust ",
// "rust", "Go"} gives "Rust" and "Go".
std::vector<std::string> normalize_dictionary(const std::vector<std::string>& words) {
  std::vector<std::string> terms;
  std::set<std::string> taken;
  for (const auto& word : words) {
    const std::string_view term = core::trim_unicode_white_space(word);
    // A term over the limit is dropped whole, never cut. The length is counted in characters, not
    // bytes, so 40 letters of two bytes each still pass.
    if (term.empty() || core::scalar_count(term) > kMaxTermChars || term.find('\0') != std::string_view::npos) continue;
    if (!taken.insert(core::unicode_lower(term)).second) continue;
    terms.emplace_back(term);
    // Only accepted terms count towards the limit; blanks and duplicates use up no place.
    if (terms.size() == kMaxDictionaryTerms) break;
  }
  return terms;
}

std::vector<std::string> read_dictionary(core::Store& store) {
  auto stored = core::get_meta(store, kDictionaryKey);
  if (!stored || !*stored) return {};
  auto parsed = parse_strict(**stored);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> words;
  for (const auto& element : *parsed) {
    // One element of another type voids the whole list: ["Rust", 5] reads as empty, not as "Rust".
    if (!element.is_string()) return {};
    words.push_back(element.get<std::string>());
  }
  return normalize_dictionary(words);
}

Result<std::vector<std::string>> set_dictionary(core::Store& store, const std::vector<std::string>& words) {
  auto terms = normalize_dictionary(words);
  std::string text;
  try {
    // Strict dumping throws on bytes that are not UTF-8; the catch below turns that into an error
    // before the store is touched.
    text = nlohmann::json(terms).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& error) {
    return fail(std::string("serialize dictionary: ") + error.what());
  }
  if (auto saved = store_text(store, kDictionaryKey, text); !saved) return fail(saved.error());
  return terms;
}

LangModels read_lang_models(const ModelLibrary& models) {
  auto stored = core::get_meta(models.store(), kLangModelsKey);
  if (!stored || !*stored) return {};
  auto parsed = parse_strict(**stored);
  if (!parsed || !parsed->is_object()) return {};
  LangModels map;
  for (const auto& [language, model] : parsed->items()) {
    if (!model.is_string()) return {};
    map[language] = model.get<std::string>();
  }
  // Entries are dropped from the returned map only. The stored text keeps them, so a mapping works
  // again once its model is known again, unless set_lang_models has replaced the text meanwhile.
  std::erase_if(map, [&](const auto& entry) { return !models.is_known_model(entry.second); });
  return map;
}

Status set_lang_models(const ModelLibrary& models, const LangModels& map) {
  for (const auto& [language, model] : map) {
    if (!models.is_known_model(model)) return fail(fmt::format("unknown model '{}' mapped to language '{}'", model, language));
    // "base.en" under "de" is refused here and under "en" it passes. A multilingual model has no
    // fixed language and is held only to the code check below.
    if (auto fixed = models.model_fixed_language(model); fixed && *fixed != language) {
      return fail(fmt::format("model '{}' serves only '{}' and cannot map to '{}'", model, *fixed, language));
    }
    if (!is_whisper_language_code(language)) return fail(fmt::format("unknown language code '{}'", language));
  }
  std::string text;
  try {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [language, model] : map) object[language] = model;
    text = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& error) {
    return fail(std::string("serialize lang models: ") + error.what());
  }
  return store_text(models.store(), kLangModelsKey, text);
}

// The code is trimmed but not compared with whisper's codes; transcribe_locally does that before
// it uses the value.
std::string read_default_language(core::Store& store) {
  auto stored = core::get_meta(store, kDefaultLanguageKey);
  if (!stored || !*stored) return {};
  return std::string(core::trim_unicode_white_space(**stored));
}

std::optional<std::string> choose_language(const std::optional<std::string>& requested, std::string_view fallback) {
  if (requested && !trim_ascii(*requested).empty()) return std::string(trim_ascii(*requested));
  if (!trim_ascii(fallback).empty()) return std::string(trim_ascii(fallback));
  return std::nullopt;
}

Status set_default_language(core::Store& store, std::string_view language) {
  const std::string_view code = core::trim_unicode_white_space(language);
  // Empty skips the check, otherwise the setting could not be cleared.
  if (!code.empty() && !is_whisper_language_code(code)) return fail(fmt::format("unknown language code '{}'", code));
  return store_text(store, kDefaultLanguageKey, std::string(code));  // "" is stored, never NULL
}

}  // namespace quorvane::transcribe
