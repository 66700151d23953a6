#include "library/downloads_folder.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "startup/xdg_dirs.hpp"

namespace quorvane::library {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> download_line_value(std::string_view line, const fs::path& home) {
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  auto close = line.find('"');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(0, close);
  if (value == "$HOME" || value == "$HOME/") return home;
  if (value.starts_with("$HOME/")) return home / std::string(value.substr(6));
  if (value.starts_with("/")) return fs::path(std::string(value));
  return std::nullopt;
}

}  // namespace

Result<fs::path> downloads_dir() {
  auto home = startup::home_dir();
  if (!home) return fail("could not determine the home folder");
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  fs::path config = config_home && config_home[0] == '/' ? fs::path(config_home) : *home / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  std::optional<fs::path> chosen;
  for (std::string line; std::getline(in, line);) {
    if (auto value = download_line_value(line, *home)) chosen = value;
  }
  return chosen.value_or(*home / "Downloads");
}

}  // namespace quorvane::library
