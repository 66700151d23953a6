#pragma once
// The user's download folder, where exported items go.
#include <filesystem>

#include "runtime/result.hpp"

namespace quorvane::library {

// As `xdg-user-dir DOWNLOAD` names it: XDG_DOWNLOAD_DIR in $XDG_CONFIG_HOME/user-dirs.dirs
// (default ~/.config; "$HOME/..." or an absolute path, the last such line wins), else
// ~/Downloads. Fails when the home folder is unknown.
Result<std::filesystem::path> downloads_dir();

}  // namespace quorvane::library
