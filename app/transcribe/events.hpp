#pragma once
// How this subsystem reaches the front end: events by name with a JSON payload, sent to every
// window. A failed emit is the shell's business; callers here ignore it.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvane::transcribe {

using EventSink = std::function<void(const std::string& name, const nlohmann::json& payload)>;

}  // namespace quorvane::transcribe
