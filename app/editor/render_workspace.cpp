#include "editor/render_workspace.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "runtime/os_error.hpp"

namespace quorvane::editor {

namespace {

// The process's file mode mask, read without changing it (umask(2) can only be read by setting
// it, which races every other thread creating files); 022 when the kernel does not say.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    try {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
    } catch (...) {
      break;
    }
  }
  return 022;
}

}  // namespace

Status check_render_space(const std::filesystem::path& media_root, std::string_view lead, const FreeSpaceProbe& probe) {
  auto free = probe(media_root);
  if (!free || *free >= kRenderFreeSpaceBytes) return {};
  return fail(fmt::format("{} ({} MB free, {} MB required)", lead, *free / 1'048'576, kRenderFreeSpaceBytes / 1'048'576));
}

Result<RenderOutput> RenderOutput::create(const std::filesystem::path& media_root, std::string_view stem,
                                          std::string_view extension) {
  const auto folder = media_root / kRenderFolder;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(fmt::format("mkdir .render-tmp: {}", os_error_text(error.value())));
  std::string pattern = (folder / fmt::format("{}-XXXXXX.{}", stem, extension)).string();
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(extension.size() + 1));
  if (fd < 0) {
    const int code = errno;
    std::filesystem::remove(folder, error);  // only when empty
    return fail(fmt::format("render output: {}", os_error_text(code)));
  }
  // mkstemps makes the file 0600; a render is a library file like an imported one, so it gets
  // the mode a plain create would give it under the user's umask.
  if (::fchmod(fd, 0666 & ~current_umask()) != 0) {
    const int code = errno;
    ::close(fd);
    std::filesystem::remove(pattern, error);
    std::filesystem::remove(folder, error);
    return fail(fmt::format("render output: {}", os_error_text(code)));
  }
  ::close(fd);
  return RenderOutput(std::filesystem::path(pattern));
}

std::filesystem::path RenderOutput::thumbnail() const { return std::filesystem::path(path_.string() + ".jpg"); }

RenderOutput::RenderOutput(RenderOutput&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

RenderOutput::~RenderOutput() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  std::filesystem::remove(thumbnail(), ignored);
  std::filesystem::remove(path_.parent_path(), ignored);  // fails while other renders still use it
}

std::size_t remove_render_leftovers(const std::filesystem::path& media_root) {
  const auto folder = media_root / kRenderFolder;
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, error))) return 0;
  std::vector<std::filesystem::path> leftovers;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) leftovers.push_back(entry.path());
  std::size_t removed = 0;
  for (const auto& path : leftovers) {
    std::error_code each;
    // remove_all unlinks a link itself and never follows it.
    if (std::filesystem::remove_all(path, each) > 0 && !each) ++removed;
  }
  std::filesystem::remove(folder, error);  // only when empty
  return removed;
}

}  // namespace quorvane::editor
