#pragma once
// The library window's commands whose bodies are the store's read-only listings, plus the
// permission report and the relaunch.
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"

namespace quorvane::commands {

// store_info, list_media, get_media, list_media_page, media_count, list_trashed, trash_count,
// permissions_status and relaunch_app.
void register_library_commands(Dispatcher& dispatcher);

// The two bodies the agent endpoint also calls with the application state.
// {db_path, media_root, device_id, media_count, sidecar_url}: the one snake_case reply.
Result<nlohmann::ordered_json> store_info(const core::AppState& state);
// Live items, newest first.
Result<nlohmann::ordered_json> list_media(const core::AppState& state);

}  // namespace quorvane::commands
