#include "transcribe/model_commands.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/replies.hpp"
#include "transcribe/language_settings.hpp"
#include "transcribe/model_status.hpp"
#include "transcribe/whisper_models.hpp"

namespace quorvane::transcribe {
namespace {

using commands::CommandContext;
using commands::null_or_text;
using commands::Reply;
using Models = std::shared_ptr<WhisperModels>;

// {model?}: the selected model when absent, null or blank.
struct DownloadArgs {
  std::optional<std::string> model;
};
const auto& record_reader(std::type_identity<DownloadArgs>) {
  static const auto reader = RecordReader<DownloadArgs>("DownloadArgs").field("model", &DownloadArgs::model);
  return reader;
}

// {model}: used exactly as it arrives.
struct ModelArgs {
  std::string model;
};
const auto& record_reader(std::type_identity<ModelArgs>) {
  static const auto reader = RecordReader<ModelArgs>("ModelArgs").field("model", &ModelArgs::model);
  return reader;
}

struct CustomFileArgs {
  std::string label;
  std::string path;
};
const auto& record_reader(std::type_identity<CustomFileArgs>) {
  static const auto reader = RecordReader<CustomFileArgs>("CustomFileArgs")
                                 .field("label", &CustomFileArgs::label)
                                 .field("path", &CustomFileArgs::path);
  return reader;
}

struct CustomUrlArgs {
  std::string label;
  std::string url;
};
const auto& record_reader(std::type_identity<CustomUrlArgs>) {
  static const auto reader =
      RecordReader<CustomUrlArgs>("CustomUrlArgs").field("label", &CustomUrlArgs::label).field("url", &CustomUrlArgs::url);
  return reader;
}

struct LanguageArgs {
  std::string language;
};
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

// A body over the managed models, `Reply (CommandContext&, const Models&, const Args&)` or
// without Args, as a body the dispatcher takes: the arguments are read first, then the models
// are looked up ("state not managed" until the subsystem registered them).
template <class Args>
auto on_models(Reply (*body)(CommandContext&, const Models&, const Args&)) {
  return [body](CommandContext& ctx, const Args& args) -> Reply {
    auto models = ctx.state<WhisperModels>();
    if (!models) return fail(models.error());
    return body(ctx, *models, args);
  };
}
inline auto on_models(Reply (*body)(CommandContext&, const Models&)) {
  return [body](CommandContext& ctx) -> Reply {
    auto models = ctx.state<WhisperModels>();
    if (!models) return fail(models.error());
    return body(ctx, *models);
  };
}

EventSink events_of(CommandContext& ctx) {
  return [&app = ctx.app()](const std::string& name, const nlohmann::json& payload) { (void)app.emit_all(name, payload); };
}

Reply model_status(CommandContext&, const Models& models) {
  return whisper_model_status(models->library, models->downloads);
}

Reply models_status(CommandContext&, const Models& models) {
  return whisper_models_status(models->library, models->downloads);
}

Reply model_download(CommandContext& ctx, const Models& models, const DownloadArgs& args) {
  return null_or_text(start_model_download(models, args.model, ctx.runtime(), events_of(ctx)));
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
  const auto size = std::filesystem::file_size(added->path, error);
  return custom_model_status(*added, error ? 0 : size, true, false, false);
}

Reply add_custom_model_url(CommandContext& ctx, const Models& models, const CustomUrlArgs& args) {
  auto added =
      models->downloads.add_custom_model_url(models->library, args.label, args.url, events_of(ctx), models->quitting());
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
  return *stored;
}

}  // namespace

void register_model_commands(commands::Dispatcher& dispatcher) {
  dispatcher.add("whisper_model_status", on_models(model_status));
  dispatcher.add("whisper_models_status", on_models(models_status));
  dispatcher.add("whisper_model_download", on_models(model_download));
  dispatcher.add("whisper_model_cancel", on_models(model_cancel));
  dispatcher.add("whisper_model_select", on_models(model_select));
  dispatcher.add_blocking("whisper_model_remove", on_models(model_remove));
  dispatcher.add_blocking("whisper_add_custom_model", on_models(add_custom_model));
  dispatcher.add_blocking("whisper_add_custom_model_url", on_models(add_custom_model_url));
  dispatcher.add("whisper_default_language", on_models(default_language));
  dispatcher.add("whisper_set_default_language", on_models(set_language));
  dispatcher.add("whisper_lang_models", on_models(lang_models));
  dispatcher.add("whisper_set_lang_models", on_models(set_models_for_languages));
  dispatcher.add("whisper_dictionary", on_models(dictionary));
  dispatcher.add("whisper_set_dictionary", on_models(set_words));
}

}  // namespace quorvane::transcribe
