#pragma once
// How the speakers subsystem reaches the front end: events by name with a JSON payload, sent to
// every window. A failed emit is ignored.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvane::speakers {

using EventSink = std::function<void(const std::string& name, const nlohmann::json& payload)>;

}  // namespace quorvane::speakers
