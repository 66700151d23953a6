#pragma once
// Links of the quorvane scheme ("quorvane://open?media=<id>&t=<ms>") open a library item in the
// main window, optionally at a position. The system hands them over as the event
// "deep-link://new-url" whose payload is a JSON array of URL strings; host and path are not
// examined, only the query keys `media` and `t`.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace quorvane::desktop {

inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

struct ClipLink {
  std::string media_id;
  std::optional<std::uint64_t> at_ms;
  bool operator==(const ClipLink&) const = default;
};

// What a delivery asks for.
struct DeepLinkAction {
  enum class Kind { Nothing, FocusMain, OpenClip } kind = Kind::Nothing;
  ClipLink clip;
};

// Any web page can open a link, so an item id is taken only in the form the library's ids have:
// 1 to 64 ASCII letters, digits, '-' or '_' (nothing that could change a route or a path).
bool is_linkable_media_id(const std::string& id);

// A malformed payload (not an array of URLs) does nothing; no URL with a usable `media` brings
// the main window forward; otherwise the first URL that names an item opens it.
DeepLinkAction parse_deep_link(const nlohmann::json& payload);

// Acts on one delivery: opens the clip or brings the main window forward.
void handle_deep_link(shell::Shell& app, const nlohmann::json& payload);

}  // namespace quorvane::desktop
