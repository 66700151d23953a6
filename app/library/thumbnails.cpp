/*
 * Builds the ffmpeg arguments for a library picture and puts the result at a path derived from the
 * content's hash. make_thumbnail encodes straight into that path, while adopt_thumbnail moves in a
 * picture encoded earlier; both create the folder first and answer a path relative to the media
 * root.
 */
#include "library/thumbnails.hpp"

#include <fmt/format.h>

#include "library/library_files.hpp"
#include "library/media_tools.hpp"

namespace quorvane::library {

namespace {
std::string thumbnail_relative(std::string_view sha256) { return fmt::format("thumbnails/{}.jpg", sha256); }
}  // namespace

std::optional<std::string> make_thumbnail(const std::filesystem::path& media_root, const std::filesystem::path& source,
                                          std::string_view sha256, std::string_view kind) {
  if (kind != "video" && kind != "image") return std::nullopt;
  if (!ensure_dir(media_root / "thumbnails")) return std::nullopt;
  std::string relative = thumbnail_relative(sha256);
  if (!make_thumbnail_file(source, media_root / relative, kind)) return std::nullopt;
  return relative;
}

std::optional<std::string> adopt_thumbnail(const std::filesystem::path& media_root, const std::filesystem::path& made,
                                           std::string_view sha256) {
  if (!ensure_dir(media_root / "thumbnails")) return std::nullopt;
  std::string relative = thumbnail_relative(sha256);
  std::error_code failed;
  // Within one file system the rename replaces an existing thumbnail in one step; a failed rename
  // leaves `made` where it was.
  std::filesystem::rename(made, media_root / relative, failed);
  if (failed) return std::nullopt;
  return relative;
}

// The -2 derives the height from the aspect ratio, rounded to an even number: 1920x1080 becomes
// 640x360, 1000x333 becomes 640x214.
std::string thumbnail_filter() { return fmt::format("scale={}:-2:flags=lanczos", 640); }

std::vector<std::string> thumbnail_output_options() { return {"-q:v", "2"}; }

bool make_thumbnail_file(const std::filesystem::path& source, const std::filesystem::path& output_path,
                         std::string_view kind) {
  if (kind != "video" && kind != "image") return false;
  const std::string output = output_path.string();
  // The input's picture, filtered and written.
  const auto picture = [&](std::vector<std::string> input) {
    // ffmpeg applies options to the next file named, so these must follow the input and precede
    // the output path.
    input.insert(input.end(), {"-vf", thumbnail_filter()});
    for (auto& option : thumbnail_output_options()) input.push_back(std::move(option));
    input.push_back(output);
    return run_ffmpeg(output, input);
  };
  if (kind == "image") return picture({"-y", "-i", source.string()});
  // A video shorter than the seek gives no frame there; take its first one.
  return picture({"-y", "-ss", std::to_string(kThumbnailSeconds), "-i", source.string(), "-frames:v", "1"}) ||
         picture({"-y", "-i", source.string(), "-frames:v", "1"});
}

}  // namespace quorvane::library
