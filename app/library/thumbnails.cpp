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
  std::filesystem::rename(made, media_root / relative, failed);
  if (failed) return std::nullopt;
  return relative;
}

bool make_thumbnail_file(const std::filesystem::path& source, const std::filesystem::path& output_path,
                         std::string_view kind) {
  if (kind != "video" && kind != "image") return false;
  const std::string output = output_path.string();
  std::string filter = fmt::format("scale={}:-2:flags=lanczos", 640);

  bool made = false;
  if (kind == "video") {
    made = run_ffmpeg(output, {"-y", "-ss", "1", "-i", source.string(), "-frames:v", "1", "-vf", filter, "-q:v", "2",
                               output});
    // A video shorter than the seek gives no frame there; take its first one.
    if (!made) {
      made = run_ffmpeg(output, {"-y", "-i", source.string(), "-frames:v", "1", "-vf", filter, "-q:v", "2", output});
    }
  } else {
    made = run_ffmpeg(output, {"-y", "-i", source.string(), "-vf", filter, "-q:v", "2", output});
  }
  return made;
}

}  // namespace quorvane::library
