/*
 * Runs ffmpeg to get logs, small grey signatures and JPEG frames out of a video, and limits the
 * on-demand files in a frame folder. Failed runs come back as an empty optional or false, so a
 * caller can skip one frame and go on with the next. Nothing is kept between calls except the
 * files on disk.
 */
#include "scenes/frame_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "library/media_tools.hpp"
#include "runtime/find_tool.hpp"
#include "runtime/subprocess.hpp"

namespace quorvane::scenes {

namespace fs = std::filesystem;

Result<std::string> frame_folder_rel(std::string_view sha256) {
  // Detection removes the resulting folder with all its contents: ".." would name the library
  // folder itself, and an empty hash the whole frames folder.
  if (sha256.empty() || sha256 == "." || sha256 == ".." || sha256.find('/') != std::string_view::npos ||
      sha256.find('\0') != std::string_view::npos) {
    return fail(fmt::format("content hash {} is not a plain file name", sha256));
  }
  return fmt::format("frames/{}", sha256);
}

std::optional<std::string> ffmpeg_log(std::vector<std::string> args) {
  auto command = library::tool_command(find_tool("ffmpeg"));
  command.args = std::move(args);
  command.stdout_opts.capture = false;
  auto completed = run(std::move(command));
  if (!completed) return std::nullopt;
  return std::move(completed->stderr_text);
}

std::optional<Signature> frame_signature(const fs::path& video, std::int64_t t_ms) {
  auto command = library::tool_command(find_tool("ffmpeg"));
  // Placed before -i, -ss seeks in the input instead of decoding everything up to t_ms.
  command.args = {"-hide_banner", "-loglevel", "error", "-ss", seconds_text(t_ms), "-i", video.string(), "-frames:v", "1",
                  "-vf", "scale=16:16,format=gray", "-f", "rawvideo", "-"};
  // One byte more than a signature, so output that is too long can still be told from an exact one
  // below.
  command.stdout_opts.cap = kSignatureBytes + 1;
  command.stderr_opts.capture = false;
  auto completed = run(std::move(command));
  if (!completed || completed->stdout_text.size() != kSignatureBytes) return std::nullopt;
  Signature signature;
  std::memcpy(signature.data(), completed->stdout_text.data(), kSignatureBytes);
  return signature;
}

bool cut_frame(const fs::path& video, std::int64_t t_ms, const std::string& filters, const fs::path& output) {
  auto command = library::tool_command(find_tool("ffmpeg"));
  // -y lets a repeated request overwrite the file it made earlier.
  command.args = {"-hide_banner", "-loglevel", "error", "-y", "-ss", seconds_text(t_ms), "-i", video.string(), "-frames:v", "1"};
  if (!filters.empty()) command.args.insert(command.args.end(), {"-vf", filters});
  command.args.insert(command.args.end(), {"-q:v", "4", output.string()});
  command.stdout_opts.capture = false;
  command.stderr_opts.capture = false;
  auto completed = run(std::move(command));
  if (!completed || completed->exit_code != 0) return false;
  std::error_code error;
  const auto size = fs::file_size(output, error);
  // The size is looked at as well as the exit status, because ffmpeg can exit with 0 without
  // writing a frame, for instance when t_ms lies past the end.
  return !error && size > 0;
}

void prune_cue_frames(const fs::path& folder, const std::vector<fs::path>& fresh) {
  std::vector<std::pair<struct timespec, fs::path>> cues;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("cue-") || !name.ends_with(".jpg")) continue;
    struct stat info {};
    if (::stat(it->path().c_str(), &info) != 0) continue;
    cues.emplace_back(info.st_mtim, it->path());
  }
  if (cues.size() <= kMaxCueFiles) return;
  std::stable_sort(cues.begin(), cues.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first.tv_sec, a.first.tv_nsec) < std::pair(b.first.tv_sec, b.first.tv_nsec);
  });
  // With 70 cue files 6 have to go. A fresh file is skipped without using up one of the 6.
  std::size_t to_delete = cues.size() - kMaxCueFiles;
  for (const auto& [mtime, path] : cues) {
    if (to_delete == 0) break;
    // Paths compare by their text, so `fresh` must be built from the same folder path as the one
    // walked here.
    if (std::find(fresh.begin(), fresh.end(), path) != fresh.end()) continue;
    std::error_code ignored;
    fs::remove(path, ignored);
    --to_delete;
  }
}

}  // namespace quorvane::scenes
