#pragma once
// Application identities for the capture-exclusion editor. On this platform an application is
// described by its .desktop entry: its id stands where a bundle identifier would (the entry's
// StartupWMClass when it names one, so it matches the WM_CLASS of the windows it opens), and
// its icon comes from the icon theme.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::capture {

struct PathIdentity {
  std::string bundle_id;  // empty when the path is not an application entry
  std::string app;
};

// The last component of the path without its extension ("..", and a name whose only full stop
// leads it, are kept whole); null when there is none or it is not valid UTF-8 or empty.
std::optional<std::string> file_stem_of(const std::filesystem::path& path);

// {bundleId, app} for a path; bundleId is the application id when the path is a .desktop entry.
std::optional<PathIdentity> app_identity_for_path(const std::filesystem::path& path);

// "data:image/png;base64,..." for the application with that id, or null.
std::optional<std::string> get_app_icon(const std::string& bundle_id);

// Where .desktop entries and icons are looked for: $XDG_DATA_HOME (~/.local/share) then
// $XDG_DATA_DIRS (/usr/local/share:/usr/share).
std::vector<std::filesystem::path> xdg_data_dirs();

}  // namespace quorvane::capture
