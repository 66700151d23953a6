#pragma once
// The whisper model, language and dictionary commands: whisper_model_status,
// whisper_models_status, whisper_model_download, whisper_model_cancel, whisper_model_select,
// whisper_model_remove, whisper_add_custom_model, whisper_add_custom_model_url,
// whisper_default_language, whisper_set_default_language, whisper_lang_models,
// whisper_set_lang_models, whisper_dictionary, whisper_set_dictionary. Their bodies reach the
// models through the managed transcribe::WhisperModels.
#include "commands/dispatcher.hpp"

namespace quorvane::transcribe {

void register_model_commands(commands::Dispatcher& dispatcher);

}  // namespace quorvane::transcribe
