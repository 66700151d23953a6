#pragma once
#include "commands/dispatcher.hpp"

namespace quorvane::enrich {

// ai_models_status, ai_model_status, download_ai_model, ai_model_cancel, remove_ai_model,
// ai_model_select, ai_add_custom_model, ai_add_custom_model_url.
void register_model_commands(commands::Dispatcher& dispatcher);

}  // namespace quorvane::enrich
