#pragma once
// The user's folders as the XDG base-directory and user-dirs conventions name them; every
// lookup honours HOME and the XDG variables, so a test can run in a temporary home.
#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/result.hpp"

namespace quorvane::xdg {

inline constexpr const char* kAppIdentifier = "org.quorvane.quorvane";

// $HOME when set and not empty, else the password database's entry; none when neither is known.
std::optional<std::filesystem::path> home_dir();

// $XDG_DATA_HOME/org.quorvane.quorvane (an absolute XDG_DATA_HOME only), else
// ~/.local/share/org.quorvane.quorvane; fails when there is no home folder either.
Result<std::filesystem::path> app_data_dir();

// The folder of every downloaded model: "models" in the application data folder, created (with
// missing parents) on every call. Errors: "no app_data_dir: {}", "mkdir models: {}".
Result<std::filesystem::path> models_dir();

// The videos folder as `xdg-user-dir VIDEOS` reads it: XDG_VIDEOS_DIR from
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), "$HOME/..." or absolute; else ~/Videos.
// None when the home folder is unknown.
std::optional<std::filesystem::path> videos_dir();

// The download folder, the same way: XDG_DOWNLOAD_DIR, else ~/Downloads.
std::optional<std::filesystem::path> downloads_dir();

// Any `XDG_<name>_DIR` of user-dirs.dirs, else the home folder joined with fallback.
std::optional<std::filesystem::path> user_dir(std::string_view name, std::string_view fallback);

}  // namespace quorvane::xdg
