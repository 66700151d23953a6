#include "library/thumbnails.hpp"

#include <fmt/format.h>

#include "library/library_files.hpp"
#include "library/media_tools.hpp"

namespace quorvane::library {

bool make_thumbnail_file(const std::filesystem::path& source, const std::filesystem::path& output, std::string_view kind) {
  if (kind != "video" && kind != "image") return false;
  std::string filter = fmt::format("scale={}:-2:flags=lanczos", 640);
  if (kind == "image") return run_ffmpeg(output, {"-y", "-i", source.string(), "-vf", filter, "-q:v", "2", output.string()});
  if (run_ffmpeg(output, {"-y", "-ss", "1", "-i", source.string(), "-frames:v", "1", "-vf", filter, "-q:v", "2",
                          output.string()})) {
    return true;
  }
  // A video shorter than the seek gives no frame there; take its first one.
  return run_ffmpeg(output, {"-y", "-i", source.string(), "-frames:v", "1", "-vf", filter, "-q:v", "2", output.string()});
}

std::optional<std::string> make_thumbnail(const std::filesystem::path& media_root, const std::filesystem::path& source,
                                          std::string_view sha256, std::string_view kind) {
  if (kind != "video" && kind != "image") return std::nullopt;
  if (!ensure_dir(media_root / "thumbnails")) return std::nullopt;
  std::string relative = fmt::format("thumbnails/{}.jpg", sha256);
  if (!make_thumbnail_file(source, media_root / relative, kind)) return std::nullopt;
  return relative;
}

}  // namespace quorvane::library
