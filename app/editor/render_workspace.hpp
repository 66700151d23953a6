#pragma once
// The steps every render takes around its ffmpeg run: the free-space check, the work folder
// ".render-tmp" in the library folder, an output file of its own there, and the clean-up that
// deletes the output and removes the folder once it is empty.
//
// A render killed with the app leaves its output behind; the next start removes it.
//
// Each render gets a fresh output name (the caller's stem plus a unique suffix, created
// exclusively), so renders of the same item that overlap never write or delete each other's file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace quorvane::editor {

inline constexpr std::uint64_t kRenderFreeSpaceBytes = 524'288'000;  // 500 MB
inline constexpr std::string_view kRenderFolder = ".render-tmp";

using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// Fails with "{lead} ({} MB free, 500 MB required)" when the library's volume is known to have
// less than 500 MB; `lead` is the render's own words ("not enough free disk space to render").
Status check_render_space(const std::filesystem::path& media_root, std::string_view lead, const FreeSpaceProbe& probe);

// The output file of one render, and the name beside it for its thumbnail; deleting both (and
// the folder when empty) on destruction.
class RenderOutput {
 public:
  // Creates ".render-tmp" (with parents) and an empty "{stem}-{unique}.{extension}" in it, with
  // the mode the umask gives new files. Errors: "mkdir .render-tmp: {}", or the system's words
  // when no file could be created.
  static Result<RenderOutput> create(const std::filesystem::path& media_root, std::string_view stem,
                                     std::string_view extension = "mp4");

  RenderOutput(RenderOutput&& other) noexcept;
  RenderOutput& operator=(RenderOutput&&) = delete;
  RenderOutput(const RenderOutput&) = delete;
  ~RenderOutput();

  const std::filesystem::path& path() const { return path_; }
  // "{output}.jpg": unique as the output's name is; not created.
  std::filesystem::path thumbnail() const;

 private:
  explicit RenderOutput(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Removes everything in ".render-tmp", then the folder: what renders left when the app was
// killed during them. Only at start, when no render can be running. A link in the folder's
// place is not followed. Returns how many entries were removed.
std::size_t remove_render_leftovers(const std::filesystem::path& media_root);

}  // namespace quorvane::editor
