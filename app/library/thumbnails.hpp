#pragma once
// Item thumbnails: "thumbnails/{sha256}.jpg" in the library folder, 640 pixels wide, one per
// content (items with equal content share it).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::library {

// For a "video" (a frame one second in, else the first frame) or an "image"; the relative path
// "thumbnails/{sha256}.jpg", or none when no thumbnail was made.
std::optional<std::string> make_thumbnail(const std::filesystem::path& media_root, const std::filesystem::path& source,
                                          std::string_view sha256, std::string_view kind);

// The same picture written to `output`, for a file whose content name is not known yet (made
// while the file it will be imported as is still being written). False when none was made.
bool make_thumbnail_file(const std::filesystem::path& source, const std::filesystem::path& output,
                         std::string_view kind);

// For an ffmpeg run that writes the same picture of a video as one of its outputs: the time of
// the one frame taken (seconds), the filter applied to it, and the picture's output options.
inline constexpr int kThumbnailSeconds = 1;
std::string thumbnail_filter();
std::vector<std::string> thumbnail_output_options();

// A picture from make_thumbnail_file moved in as the content's thumbnail; the relative path, or
// none when it cannot be moved there (another file system) and the caller makes it instead.
std::optional<std::string> adopt_thumbnail(const std::filesystem::path& media_root, const std::filesystem::path& made,
                                           std::string_view sha256);

}  // namespace quorvane::library
