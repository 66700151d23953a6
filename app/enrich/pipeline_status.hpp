#pragma once
// How far an item has come: transcribed, speakers identified, summary, chapters and tasks
// written. Reads only; an id that names no live item answers every step pending.
#include <string_view>

#include "commands/json_forms/status_forms.hpp"
#include "core/store.hpp"
#include "runtime/result.hpp"

namespace quorvane::enrich {

Result<json_forms::PipelineStatus> pipeline_status(core::Store& store, std::string_view media_id);

}  // namespace quorvane::enrich
