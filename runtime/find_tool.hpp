#pragma once
// Where to start an outside tool (ffmpeg, ffprobe, yt-dlp, node, ...) from. A desktop session
// may start us with a short PATH, so the usual install folders are looked at first.
#include <span>
#include <string>
#include <string_view>

namespace quorvane {

// "/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin", "/usr/bin", in that order.
std::span<const std::string_view> default_tool_folders();

// "{folder}/{name}" for the first folder where something exists at that path (links are
// followed, so a dangling link does not count; whether it is executable is not checked),
// else `name` unchanged, so starting it searches PATH. Never fails; looks afresh every call.
std::string find_tool(std::string_view name);
std::string find_tool(std::string_view name, std::span<const std::string_view> folders);

}  // namespace quorvane
