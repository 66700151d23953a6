#pragma once
// The commands of the capture sources and permissions, and the source listings other subsystems
// reach through the CaptureSources service.
#include <functional>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace quorvane::commands {
class Dispatcher;
}

namespace quorvane::capture {

void register_source_commands(commands::Dispatcher& dispatcher);

// The listings as the commands answer them: displays (with a small JPEG each when asked),
// recordable windows, cameras (built-in first). Blocking.
Result<nlohmann::ordered_json> list_displays_reply(bool with_thumbnails);
Result<nlohmann::ordered_json> list_windows_reply();
Result<nlohmann::ordered_json> list_cameras_reply();

// The listings as managed state, for the agent tools.
struct CaptureSources {
  std::function<Result<nlohmann::ordered_json>(bool with_thumbnails)> list_displays;
  std::function<Result<nlohmann::ordered_json>()> list_windows;
  std::function<Result<nlohmann::ordered_json>()> list_cameras;
};

}  // namespace quorvane::capture
