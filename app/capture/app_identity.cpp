/*
 * Turns .desktop entries into application ids and icons. app_identity_for_path goes from a file to
 * an id; get_app_icon goes back from an id to an entry by scanning the data folders, then follows
 * the entry's Icon key to a PNG and returns it as a data URL. Both take the id from entry_id, so
 * an id given out by the first can be matched by the second if the entry lies directly in a
 * searched folder. Nothing is cached between calls.
 */
#include "capture/app_identity.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "runtime/digest.hpp"
#include "runtime/text.hpp"
#include "runtime/xdg_dirs.hpp"

namespace quorvane::capture {

namespace fs = std::filesystem;

namespace {

// The [Desktop Entry] group's keys (untranslated ones only).
std::map<std::string, std::string> desktop_entry(const fs::path& file) {
  std::map<std::string, std::string> keys;
  // A file that cannot be opened gives an empty map, the same as one without the group.
  std::ifstream in(file);
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    const std::string_view text = trim_ascii(line);
    if (text.starts_with('[')) {
      // Any other header switches reading off again, so the keys of a group such as [Desktop
      // Action New] do not mix with the entry's own.
      in_group = text == "[Desktop Entry]";
      continue;
    }
    if (!in_group || text.starts_with('#')) continue;
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // emplace keeps the first value when a key repeats. The split is at the first '=', so
    // "Exec=app --x=1" gives the value "app --x=1". A translated key such as "Name[de]" is stored
    // under that whole name and does not replace "Name".
    keys.emplace(std::string(trim_ascii(text.substr(0, eq))), std::string(trim_ascii(text.substr(eq + 1))));
  }
  return keys;
}

// An entry with no StartupWMClass, or an empty one, goes by its file name:
// "org.example.App.desktop" gives "org.example.App".
std::string entry_id(const fs::path& file, const std::map<std::string, std::string>& keys) {
  if (auto wm = keys.find("StartupWMClass"); wm != keys.end() && !wm->second.empty()) return wm->second;
  return file.stem().string();
}

// The first match wins, with the data folders taken in order; within one folder the order is
// whatever the file system gives. Subfolders are not entered.
std::optional<fs::path> find_entry(const std::string& bundle_id) {
  for (const fs::path& dir : xdg_data_dirs()) {
    std::error_code ec;
    // With an error code the iterator of a missing folder equals the end, so the loop is skipped
    // and the search moves to the next folder.
    for (const auto& entry : fs::directory_iterator(dir / "applications", ec)) {
      if (entry.path().extension() != ".desktop") continue;
      const auto keys = desktop_entry(entry.path());
      // The file name is tried as well, so an entry that names a StartupWMClass can be found by
      // either.
      if (equals_ascii_ci(entry_id(entry.path(), keys), bundle_id) ||
          equals_ascii_ci(entry.path().stem().string(), bundle_id)) {
        return entry.path();
      }
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_png_icon(const std::string& icon) {
  if (icon.empty()) return std::nullopt;
  std::error_code ec;
  if (fs::path(icon).is_absolute()) {
    // An absolute path is taken as it stands or not at all: a missing file or another format such
    // as SVG gives no icon, with no search of the theme.
    if (fs::path(icon).extension() == ".png" && fs::is_regular_file(icon, ec)) return fs::path(icon);
    return std::nullopt;
  }
  // The sizes are tried in this order within one data folder before the next folder is looked at,
  // so a 32x32 icon in the user's folder wins over a 256x256 one in /usr/share.
  static const char* sizes[] = {"256x256", "128x128", "512x512", "96x96", "64x64", "48x48", "32x32"};
  for (const fs::path& dir : xdg_data_dirs()) {
    for (const char* size : sizes) {
      const fs::path candidate = dir / "icons" / "hicolor" / size / "apps" / (icon + ".png");
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    const fs::path pixmap = dir / "pixmaps" / (icon + ".png");
    if (fs::is_regular_file(pixmap, ec)) return pixmap;
  }
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> xdg_data_dirs() {
  std::vector<fs::path> out;
  // A relative value counts as unset and falls back to the home folder.
  if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home && fs::path(home).is_absolute()) {
    out.emplace_back(home);
  } else if (auto h = xdg::home_dir()) {
    out.push_back(*h / ".local" / "share");
  }
  std::string dirs = "/usr/local/share:/usr/share";
  if (const char* env = std::getenv("XDG_DATA_DIRS"); env && *env) dirs = env;
  std::stringstream list(dirs);
  std::string item;
  while (std::getline(list, item, ':')) {
    if (!item.empty() && fs::path(item).is_absolute()) out.emplace_back(item);
  }
  return out;
}

std::optional<std::string> file_stem_of(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty()) {
    // "a/b/" names b; "/" names nothing.
    auto parent = path.parent_path();
    // The root and the empty path are each their own parent, so neither has a name to give.
    if (parent == path) return std::nullopt;
    name = parent.filename().string();
  }
  if (name.empty() || name == "/" || !is_valid_utf8(name)) return std::nullopt;
  if (name != "..") {
    const auto dot = name.rfind('.');
    // The last full stop is the one that counts: "notes.tar.gz" gives "notes.tar". At position 0
    // it belongs to the name, so ".bashrc" stays whole.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
  }
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<PathIdentity> app_identity_for_path(const fs::path& path) {
  auto stem = file_stem_of(path);
  if (!stem) return std::nullopt;
  PathIdentity identity{"", *stem};
  std::error_code ec;
  if (path.extension() == ".desktop" && fs::is_regular_file(path, ec)) {
    const auto keys = desktop_entry(path);
    // Either key is taken as the sign of an application entry. Without one the id stays empty, but
    // the caller still gets the name.
    if (keys.contains("Type") || keys.contains("Exec")) identity.bundle_id = entry_id(path, keys);
  }
  return identity;
}

std::optional<std::string> get_app_icon(const std::string& bundle_id) {
  if (bundle_id.empty()) return std::nullopt;
  auto entry = find_entry(bundle_id);
  if (!entry) return std::nullopt;
  const auto keys = desktop_entry(*entry);
  auto icon_key = keys.find("Icon");
  if (icon_key == keys.end()) return std::nullopt;
  auto icon = find_png_icon(icon_key->second);
  if (!icon) return std::nullopt;
  std::ifstream in(*icon, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened has its fail bit set without the end-of-file bit and stops
  // here; an empty file is caught by the next test.
  if (!in.good() && !in.eof()) return std::nullopt;
  if (bytes.empty()) return std::nullopt;
  return "data:image/png;base64," + base64(bytes);
}

}  // namespace quorvane::capture
