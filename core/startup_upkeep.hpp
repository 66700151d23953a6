#pragma once
// What the start-up does around the store: choosing the library folder, clearing leftovers in
// it, and settling uploads a previous run left half done.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/store.hpp"

namespace quorvane::core {

// The library folder: the trimmed absolute path in media_root.txt when it names an existing
// directory; else default_library (the videos folder's "quorvane") when the home folder is
// known; else "media" in the application data folder. A missing or unreadable file is no error.
std::filesystem::path resolve_media_root(const std::filesystem::path& app_data_dir,
                                         const std::optional<std::filesystem::path>& default_library);

// The same choice, telling also the folder media_root.txt names when that is not an existing
// folder (a disk that is not mounted): new items then go to `folder` until it returns.
struct MediaRootChoice {
  std::filesystem::path folder;
  std::optional<std::filesystem::path> missing;
};
MediaRootChoice choose_media_root(const std::filesystem::path& app_data_dir,
                                  const std::optional<std::filesystem::path>& default_library);

// Creates the library folder with its missing parents.
CoreStatus create_library_folder(const std::filesystem::path& media_root);

// Removes ".quorvane-import-*" files last modified more than an hour before now. Entries that
// cannot be read or removed are skipped. Returns how many were removed.
std::size_t remove_stale_import_files(const std::filesystem::path& media_root,
                                      std::chrono::system_clock::time_point now);

// The name prefix of a link import's temporary folder inside the library folder.
inline constexpr std::string_view kUrlIntakeDirPrefix = ".quorvane-url-";

// Removes every ".quorvane-url-*" entry with its contents, whatever its age (no url intake can
// be running at start). Returns how many were removed.
std::size_t remove_orphaned_url_dirs(const std::filesystem::path& media_root);

// Rows left "uploading" become "expired" (share expiry passed) or "interrupted"; returns the
// ids that became "interrupted", in the order the database returned them.
CoreResult<std::vector<std::string>> mark_interrupted_uploads(Store& store);

// The stored count of live items (kept by triggers, read by the listings) compared with a count
// of the rows, and set to it when they differ: a program that wrote the library without the
// triggers leaves it wrong. Counted after start-up, off the first view's path, on `reader` (a
// read-only connection of the caller's own, so the store's read connection stays free for the
// page meanwhile); true when the count was put right (the page should then read it again).
CoreResult<bool> recount_live_items(Store& store, sqlite::Database& reader);

}  // namespace quorvane::core
