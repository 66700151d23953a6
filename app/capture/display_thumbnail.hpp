#pragma once
// A small JPEG of what a display shows, for the source picker.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "capture/x11_sources.hpp"

namespace quorvane::capture {

// 320 wide; the height keeps the display's proportions, at least 2 and even.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t display_width, std::uint32_t display_height);

// "data:image/jpeg;base64,..." of one frame of the display, or null when it cannot be taken.
std::optional<std::string> display_thumbnail(const Display& display);

// The same of the display at its full size and a high quality: a still of what it shows now.
std::optional<std::string> display_still(const Display& display);

}  // namespace quorvane::capture
