#include "editor/render_workspace.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "runtime/os_error.hpp"

namespace quorvane::editor {

Status check_render_space(const std::filesystem::path& media_root, std::string_view lead, const FreeSpaceProbe& probe) {
  auto free = probe(media_root);
  if (!free || *free >= kRenderFreeSpaceBytes) return {};
  return fail(fmt::format("{} ({} MB free, {} MB required)", lead, *free / 1'048'576, kRenderFreeSpaceBytes / 1'048'576));
}

Result<RenderOutput> RenderOutput::create(const std::filesystem::path& media_root, std::string_view stem) {
  const auto folder = media_root / kRenderFolder;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(fmt::format("mkdir .render-tmp: {}", os_error_text(error.value())));
  std::string pattern = (folder / fmt::format("{}-XXXXXX.mp4", stem)).string();
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) {
    const int code = errno;
    std::filesystem::remove(folder, error);  // only when empty
    return fail(fmt::format("render output: {}", os_error_text(code)));
  }
  ::close(fd);
  return RenderOutput(std::filesystem::path(pattern));
}

RenderOutput::RenderOutput(RenderOutput&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

RenderOutput::~RenderOutput() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  std::filesystem::remove(path_.parent_path(), ignored);  // fails while other renders still use it
}

}  // namespace quorvane::editor
