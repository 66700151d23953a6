#include "runtime/xdg_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::xdg {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;  // relative values are ignored by the convention
  return fs::path(value);
}

// The value of one `XDG_<NAME>_DIR="..."` line: "$HOME/sub" or an absolute path.
std::optional<fs::path> user_dir_value(std::string_view line, std::string_view key, const fs::path& home) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  if (!line.starts_with("=\"")) return std::nullopt;
  line.remove_prefix(2);
  auto close = line.find('"');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(0, close);
  if (value == "$HOME" || value == "$HOME/") return home;
  if (value.starts_with("$HOME/")) return home / std::string(value.substr(6));
  if (value.starts_with("/")) return fs::path(std::string(value));
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

Result<fs::path> app_data_dir() {
  if (auto data_home = absolute_env("XDG_DATA_HOME")) return *data_home / kAppIdentifier;
  auto home = home_dir();
  if (!home) return fail("could not determine the home folder");
  return *home / ".local" / "share" / kAppIdentifier;
}

std::optional<fs::path> user_dir(std::string_view name, std::string_view fallback) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  fs::path config = absolute_env("XDG_CONFIG_HOME").value_or(*home / ".config");
  std::ifstream in(config / "user-dirs.dirs");
  const std::string key = "XDG_" + std::string(name) + "_DIR";
  std::optional<fs::path> chosen;
  for (std::string line; std::getline(in, line);) {
    if (auto value = user_dir_value(line, key, *home)) chosen = value;  // the last line wins
  }
  return chosen.value_or(*home / std::string(fallback));
}

std::optional<fs::path> videos_dir() { return user_dir("VIDEOS", "Videos"); }

std::optional<fs::path> downloads_dir() { return user_dir("DOWNLOAD", "Downloads"); }

Result<std::filesystem::path> models_dir() {
  auto data = app_data_dir();
  if (!data) return fail("no app_data_dir: " + data.error());
  auto folder = *data / "models";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail("mkdir models: " + error.message());
  return folder;
}

}  // namespace quorvane::xdg
