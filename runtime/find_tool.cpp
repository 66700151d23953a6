#include "runtime/find_tool.hpp"

#include <sys/stat.h>

#include <array>

namespace quorvane {

std::span<const std::string_view> default_tool_folders() {
  static constexpr std::array<std::string_view, 4> folders = {
      "/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin", "/usr/bin"};
  return folders;
}

std::string find_tool(std::string_view name) { return find_tool(name, default_tool_folders()); }

std::string find_tool(std::string_view name, std::span<const std::string_view> folders) {
  for (std::string_view folder : folders) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path.append(folder).append("/").append(name);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return path;
  }
  return std::string(name);
}

}  // namespace quorvane
