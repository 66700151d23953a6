#pragma once
// Item thumbnails: "thumbnails/{sha256}.jpg" in the library folder, 640 pixels wide, one per
// content (items with equal content share it).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::library {

// For a "video" (a frame one second in, else the first frame) or an "image"; the relative path
// "thumbnails/{sha256}.jpg", or none when no thumbnail was made.
std::optional<std::string> make_thumbnail(const std::filesystem::path& media_root, const std::filesystem::path& source,
                                          std::string_view sha256, std::string_view kind);

// The same thumbnail written to `output` (a ".jpg" path); whether it was made.
bool make_thumbnail_file(const std::filesystem::path& source, const std::filesystem::path& output, std::string_view kind);

}  // namespace quorvane::library
