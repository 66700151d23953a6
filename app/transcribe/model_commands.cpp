/*
 * Connects command names to small handlers for whisper models, languages and the dictionary. Each
 * handler takes the shared WhisperModels, calls a function on its library or downloads, and turns
 * the result into a Reply. Arguments arrive as plain structs, which a record_reader overload
 * describes field by field. The handlers keep no state of their own, so a change made by one
 * command is seen by the next through the shared library, store and downloads.
 */
#include "transcribe/model_commands.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/common_args.hpp"
#include "commands/replies.hpp"
#include "transcribe/language_settings.hpp"
#include "transcribe/model_status.hpp"
#include "transcribe/whisper_models.hpp"

namespace quorvane::transcribe {
namespace {

using commands::CommandContext;
using commands::CustomFileArgs;
using commands::CustomUrlArgs;
using commands::event_sink;
using commands::ModelArgs;
using commands::null_or_text;
using commands::on_state;
using commands::OptionalModelArgs;
using commands::Reply;
using Models = std::shared_ptr<WhisperModels>;

struct LanguageArgs {
  std::string language;
};
// The std::type_identity parameter carries no data; it only selects the overload for this struct.
// The reader is a function-local static, so it is built once, on first use, and the returned
// reference stays valid for later calls.
const auto& record_reader(std::type_identity<LanguageArgs>) {
  static const auto reader = RecordReader<LanguageArgs>("LanguageArgs").field("language", &LanguageArgs::language);
  return reader;
}

// {models}: language code -> model id.
struct LangModelsArgs {
  LangModels models;
};
const auto& record_reader(std::type_identity<LangModelsArgs>) {
  static const auto reader = RecordReader<LangModelsArgs>("LangModelsArgs").field("models", &LangModelsArgs::models);
  return reader;
}

struct DictionaryArgs {
  std::vector<std::string> words;
};
const auto& record_reader(std::type_identity<DictionaryArgs>) {
  static const auto reader = RecordReader<DictionaryArgs>("DictionaryArgs").field("words", &DictionaryArgs::words);
  return reader;
}

Reply model_status(CommandContext&, const Models& models) {
  return whisper_model_status(models->library, models->downloads);
}

Reply models_status(CommandContext&, const Models& models) {
  return whisper_models_status(models->library, models->downloads);
}

// Hands the work to start_model_download together with the runtime and an event sink, so progress
// is reported through events and not in this reply. args.model is passed on as it came, including
// when it was left out.
Reply model_download(CommandContext& ctx, const Models& models, const OptionalModelArgs& args) {
  return null_or_text(start_model_download(models, args.model, ctx.runtime(), event_sink(ctx)));
}

// Synchronous: only raises the cancel flag the running (or next) download looks at.
Reply model_cancel(CommandContext&, const Models& models) {
  models->downloads.cancel();
  return nullptr;
}

Reply model_select(CommandContext&, const Models& models, const ModelArgs& args) {
  return null_or_text(models->select(args.model));
}

Reply model_remove(CommandContext&, const Models& models, const ModelArgs& args) {
  return null_or_text(models->downloads.remove_model(models->library, args.model));
}

Reply add_custom_model(CommandContext&, const Models& models, const CustomFileArgs& args) {
  auto added = models->downloads.add_custom_model(models->library, args.label, args.path);
  if (!added) return fail(added.error());
  std::error_code error;
  // The model is already saved in the list by now, so a failed size query must not turn the reply
  // into an error. file_size returns a huge value on failure, which is why the error code is
  // checked and 0 is sent instead.
  const auto size = std::filesystem::file_size(added->path, error);
  return custom_model_status(*added, error ? 0 : size, true, false, false);
}

// The transfer runs inside this call and ends early when the quitting() token is stopped.
// whisper_model_cancel does not reach it, because that only acts on the catalogue download. The
// size in the reply is the byte count of the transfer.
Reply add_custom_model_url(CommandContext& ctx, const Models& models, const CustomUrlArgs& args) {
  auto added =
      models->downloads.add_custom_model_url(models->library, args.label, args.url, event_sink(ctx), models->quitting());
  if (!added) return fail(added.error());
  return custom_model_status(added->first, added->second, true, false, false);
}

Reply default_language(CommandContext&, const Models& models) {
  return read_default_language(models->library.store());
}

Reply set_language(CommandContext&, const Models& models, const LanguageArgs& args) {
  return null_or_text(set_default_language(models->library.store(), args.language));
}

Reply lang_models(CommandContext&, const Models& models) {
  // Starts as an explicit object so that an empty mapping is sent as {} and not as null. The
  // ordered type keeps the languages in the order read_lang_models gives them.
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  for (const auto& [language, model] : read_lang_models(models->library)) map[language] = model;
  return map;
}

Reply set_models_for_languages(CommandContext&, const Models& models, const LangModelsArgs& args) {
  return null_or_text(set_lang_models(models->library, args.models));
}

Reply dictionary(CommandContext&, const Models& models) { return read_dictionary(models->library.store()); }

Reply set_words(CommandContext&, const Models& models, const DictionaryArgs& args) {
  auto stored = set_dictionary(models->library.store(), args.words);
  if (!stored) return fail(stored.error());
  // Replies with the list set_dictionary returned, not with the words that were sent, so the
  // caller shows what was stored.
  return *stored;
}

}  // namespace

void register_model_commands(commands::Dispatcher& dispatcher) {
  dispatcher.add("whisper_model_status", on_state(model_status));
  dispatcher.add("whisper_models_status", on_state(models_status));
  dispatcher.add("whisper_model_download", on_state(model_download));
  dispatcher.add("whisper_model_cancel", on_state(model_cancel));
  dispatcher.add("whisper_model_select", on_state(model_select));
  // These three are registered as blocking because their bodies do the slow work within the call:
  // deleting files, loading a model to test it, or a whole download.
  dispatcher.add_blocking("whisper_model_remove", on_state(model_remove));
  dispatcher.add_blocking("whisper_add_custom_model", on_state(add_custom_model));
  dispatcher.add_blocking("whisper_add_custom_model_url", on_state(add_custom_model_url));
  dispatcher.add("whisper_default_language", on_state(default_language));
  dispatcher.add("whisper_set_default_language", on_state(set_language));
  dispatcher.add("whisper_lang_models", on_state(lang_models));
  dispatcher.add("whisper_set_lang_models", on_state(set_models_for_languages));
  dispatcher.add("whisper_dictionary", on_state(dictionary));
  dispatcher.add("whisper_set_dictionary", on_state(set_words));
}

}  // namespace quorvane::transcribe
